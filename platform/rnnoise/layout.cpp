/*
 * Moves values between FFT bins and bands with one set of triangular weights used in both
 * directions, and builds the window table on first use.
 */
#include "platform/rnnoise/layout.h"

#include <cmath>
#include <numbers>

namespace nuvela::rnnoise {

void band_sums(std::span<const float, kBins> per_bin, std::span<float, kBands> bands) {
  for (auto& b : bands) b = 0.f;
  for (size_t i = 0; i + 1 < kBands; ++i) {
    const size_t width = kBandEdges[i + 1] - kBandEdges[i];
    for (size_t j = 0; j < width; ++j) {
      // With edges 4 and 8, bin 5 has frac 0.25: three quarters go to band 1, a quarter to band 2.
      // Bins from 400 up enter no sum.
      const float frac = float(j) / float(width);
      const float v = per_bin[kBandEdges[i] + j];
      bands[i] += (1.f - frac) * v;
      bands[i + 1] += frac * v;
    }
  }
  bands[0] *= 2.f;
  bands[kBands - 1] *= 2.f;
}

void interpolate_bands(std::span<const float, kBands> bands, std::span<float, kBins> per_bin) {
  for (size_t i = 0; i + 1 < kBands; ++i) {
    const size_t width = kBandEdges[i + 1] - kBandEdges[i];
    for (size_t j = 0; j < width; ++j) {
      const float frac = float(j) / float(width);
      per_bin[kBandEdges[i] + j] = (1.f - frac) * bands[i] + frac * bands[i + 1];
    }
  }
  for (size_t k = kBandEdges[kBands - 1]; k < kBins; ++k) per_bin[k] = bands[kBands - 1];
}

const std::array<float, kWindowSize>& analysis_window() {
  static const std::array<float, kWindowSize> window = [] {
    std::array<float, kWindowSize> w{};
    for (size_t n = 0; n < kWindowSize; ++n) {
      // 480 samples on, s * s becomes 1 - s * s, so the outer sine turns into a cosine and the two
      // squares sum to 1.
      const double s = std::sin(std::numbers::pi * (double(n) + 0.5) / double(kWindowSize));
      w[n] = float(std::sin(0.5 * std::numbers::pi * s * s));
    }
    return w;
  }();
  return window;
}

}  // namespace nuvela::rnnoise
