#include <cmath>
#include <cstdint>
#include <limits>

#include "murcore/src/fatal.h"
#include "murcore/src/lib.h"

namespace murcore {

namespace {

// ERB-rate scale: erb(f) = 9.265 ln(1 + f / (24.7 · 9.265)).
constexpr float kErbScale = 9.265f;
constexpr float kErbCorner = 228.84552f;

float freq_to_erb(float hz) { return kErbScale * std::log1p(hz / kErbCorner); }
float erb_to_freq(float erb) { return kErbCorner * (std::exp(erb / kErbScale) - 1.0f); }

}  // namespace

std::vector<uint64_t> erb_band_widths(uint64_t sample_rate, uint64_t fft_size, uint64_t nb_bands,
                                      uint64_t min_nb_freqs) {
  if (nb_bands == 0) fatal("erb_band_widths: no band");
  const float bin_hz = float(sample_rate) / float(fft_size);
  const float erb_top = freq_to_erb(float(sample_rate / 2));
  const float step = erb_top / float(nb_bands);
  const int32_t min_bins = int32_t(min_nb_freqs);

  std::vector<uint64_t> widths(nb_bands);
  uint64_t prev_edge = 0;
  int32_t deficit = 0;
  for (uint64_t i = 1; i <= nb_bands; ++i) {
    const float upper_hz = erb_to_freq(float(i) * step + 0.0f);
    const float rounded = std::round(upper_hz / bin_hz);
    const uint64_t edge = rounded > 0.0f ? uint64_t(rounded) : 0;
    const int32_t raw = int32_t(edge) - int32_t(prev_edge) - deficit;
    if (raw < min_bins) {
      deficit = min_bins - raw;
      widths[i - 1] = uint64_t(min_bins);
    } else {
      deficit = 0;
      widths[i - 1] = uint64_t(raw);
    }
    prev_edge = edge;
  }

  // The last band takes whatever the others leave, so the bands cover bins 0 .. fft_size/2.
  const uint64_t freq_size = fft_size / 2 + 1;
  uint64_t others = 0;
  for (uint64_t i = 0; i + 1 < nb_bands; ++i) others += widths[i];
  if (others > freq_size) fatal("erb_band_widths: bands exceed the spectrum");
  widths.back() = freq_size - others;
  return widths;
}

float compute_norm_alpha(uint64_t sample_rate, uint64_t hop_size, float tau) {
  const float a = std::exp(-float(hop_size) / float(sample_rate) / tau);
  // 10^9 is the largest power of ten of a signed 32-bit integer; any a below 1 in f32 rounds
  // below 1 by then. A value of 1 or more (tau <= 0) is returned as it is.
  int32_t scale = 100;
  for (int p = 3; p <= 9; ++p) {
    scale *= 10;
    const float r = std::round(a * float(scale)) / float(scale);
    if (r < 1.0f) return r;
  }
  return a;
}

}  // namespace murcore
