/*
 * Turns each incoming frame into the 42 features the gain network reads, along with the spectra
 * and pitch data of that frame. A sample history supplies the current window and the same window
 * one pitch period earlier; both are transformed, summed into bands and correlated. Cosine
 * transforms of the band values give the features. The sample and cepstrum histories carry over
 * between calls, so frames must arrive in order, with one extractor per stream.
 */
#include "platform/rnnoise/features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace nuvela::rnnoise {
namespace {

// The table is built once, on first use. Row i holds one cosine over the bands, and the smaller
// factor for row 0 makes the transform orthonormal.
const std::array<float, kBands * kBands>& dct_table() {
  static const std::array<float, kBands * kBands> table = [] {
    std::array<float, kBands * kBands> t{};
    for (size_t i = 0; i < kBands; ++i)
      for (size_t b = 0; b < kBands; ++b) {
        double v = std::cos(std::numbers::pi * (double(b) + 0.5) * double(i) / double(kBands)) *
                   std::sqrt(2.0 / double(kBands));
        if (i == 0) v *= std::sqrt(0.5);
        t[i * kBands + b] = float(v);
      }
    return t;
  }();
  return table;
}

}  // namespace

void band_dct(std::span<const float, kBands> in, std::span<float, kBands> out) {
  const auto& t = dct_table();
  for (size_t i = 0; i < kBands; ++i) {
    float acc = 0.f;
    for (size_t b = 0; b < kBands; ++b) acc += t[i * kBands + b] * in[b];
    out[i] = acc;
  }
}

void FeatureExtractor::analyse(std::span<const float, kFrameSize> frame, FrameAnalysis& out) {
  // The history moves one frame towards its start. The ranges overlap, which std::copy allows
  // because the destination begins before the source.
  std::copy(input_history_.begin() + kFrameSize, input_history_.end(), input_history_.begin());
  // A non-finite sample would stay in the recurrent state for good; it counts as silence.
  std::transform(frame.begin(), frame.end(), input_history_.end() - kFrameSize,
                 [](float v) { return std::isfinite(v) ? v : 0.f; });

  const auto& window = analysis_window();
  // The kMaxPeriod samples before the current window let delayed step back by the pitch period and
  // stay inside the history, so the period must not exceed kMaxPeriod.
  const float* current = input_history_.data() + kMaxPeriod;
  for (size_t n = 0; n < kWindowSize; ++n) windowed_[n] = current[n] * window[n];
  fft_.forward(windowed_, out.spectrum);

  out.pitch = estimate_pitch(input_history_, pitch_scratch_);
  const float* delayed = current - out.pitch.period;
  for (size_t n = 0; n < kWindowSize; ++n) windowed_[n] = delayed[n] * window[n];
  fft_.forward(windowed_, out.pitch_spectrum);

  for (size_t k = 0; k < kBins; ++k) per_bin_[k] = std::norm(out.spectrum[k]);
  band_sums(per_bin_, out.energy);
  for (size_t k = 0; k < kBins; ++k) per_bin_[k] = std::norm(out.pitch_spectrum[k]);
  band_sums(per_bin_, pitch_energy_);
  // This is the real part of the spectrum times the conjugate of the delayed one: large where both
  // agree in phase, negative where they oppose.
  for (size_t k = 0; k < kBins; ++k)
    per_bin_[k] = out.spectrum[k].real() * out.pitch_spectrum[k].real() +
                  out.spectrum[k].imag() * out.pitch_spectrum[k].imag();
  band_sums(per_bin_, cross_energy_);
  for (size_t b = 0; b < kBands; ++b)
    out.pitch_correlation[b] =
        cross_energy_[b] / std::sqrt(0.001f + out.energy[b] * pitch_energy_[b]);

  auto& f = out.features;
  std::array<float, kBands> log_energy{}, cepstrum{}, pitch_dct{};
  for (size_t b = 0; b < kBands; ++b) log_energy[b] = std::log10(1e-2f + out.energy[b]);
  band_dct(log_energy, cepstrum);
  cepstrum[0] -= 12.f;
  cepstrum[1] -= 4.f;
  band_dct(out.pitch_correlation, pitch_dct);
  pitch_dct[0] -= 1.3f;
  pitch_dct[1] -= 0.9f;

  // Both are read before newest_ advances, so they are the frames one and two back. Adding
  // kHistory keeps the unsigned index from wrapping below zero when newest_ is 0.
  const auto& previous = cepstra_[newest_];
  const auto& before = cepstra_[(newest_ + kHistory - 1) % kHistory];
  for (size_t i = 0; i < kBands; ++i) f[i] = cepstrum[i];
  for (size_t i = 0; i < 6; ++i) {
    f[22 + i] = cepstrum[i] - before[i];
    f[28 + i] = cepstrum[i] - 2.f * previous[i] + before[i];
    f[34 + i] = pitch_dct[i];
  }
  // A period of 400 samples gives 1, one of 200 gives -1.
  f[40] = 0.01f * (float(out.pitch.period) - 300.f);

  // The new cepstrum replaces the oldest only now, after the differences above have used the
  // stored ones.
  newest_ = (newest_ + 1) % kHistory;
  cepstra_[newest_] = cepstrum;
  float variability = 0.f;
  // For each stored cepstrum this finds the squared distance to its closest other one, then
  // averages them. The entry itself is skipped, as its distance would be 0.
  for (size_t i = 0; i < kHistory; ++i) {
    float nearest = std::numeric_limits<float>::max();
    for (size_t j = 0; j < kHistory; ++j) {
      if (j == i) continue;
      float d = 0.f;
      for (size_t b = 0; b < kBands; ++b) {
        const float diff = cepstra_[i][b] - cepstra_[j][b];
        d += diff * diff;
      }
      nearest = std::min(nearest, d);
    }
    variability += nearest;
  }
  f[41] = variability / float(kHistory) - 2.1f;
}

}  // namespace nuvela::rnnoise
