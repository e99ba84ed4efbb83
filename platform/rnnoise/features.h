#pragma once
// Per-frame analysis of the input: the windowed spectrum, its band energies, the pitch-delayed
// spectrum with per-band pitch correlation, and the 42 network inputs:
//   [0, 22)  cepstrum of the log band energies (first two shifted towards zero mean)
//   [22, 28) first difference over two frames of cepstral coefficients 0..5
//   [28, 34) second difference of the same
//   [34, 40) cosine transform of the band pitch correlations, coefficients 0..5
//   [40]     pitch period, 0.01 * (period - 300)
//   [41]     spectral non-stationarity over the last 8 frames
// tools/rnnoise/features.py computes the same numbers for training.
#include <array>
#include <complex>
#include <span>

#include "platform/rnnoise/fft.h"
#include "platform/rnnoise/layout.h"
#include "platform/rnnoise/pitch.h"

namespace nuvela::rnnoise {

struct FrameAnalysis {
  std::array<std::complex<float>, kBins> spectrum{};
  std::array<std::complex<float>, kBins> pitch_spectrum{};
  std::array<float, kBands> energy{};
  std::array<float, kBands> pitch_correlation{};
  std::array<float, kFeatures> features{};
  PitchEstimate pitch{};
};

class FeatureExtractor {
 public:
  // Takes the next 480 input samples (16-bit scale) and analyses the window ending with them.
  void analyse(std::span<const float, kFrameSize> frame, FrameAnalysis& out);
  WindowFft& fft() { return fft_; }

 private:
  static constexpr size_t kHistory = 8;
  WindowFft fft_;
  std::array<float, kPitchBufferSize> input_history_{};
  PitchScratch pitch_scratch_;
  std::array<float, kWindowSize> windowed_{};
  std::array<float, kBins> per_bin_{};
  std::array<float, kBands> pitch_energy_{}, cross_energy_{};
  std::array<std::array<float, kBands>, kHistory> cepstra_{};
  size_t newest_ = 0;  // index of the newest cepstrum in cepstra_
};

// Orthonormal DCT-II over the bands (exposed for the feature-parity test).
void band_dct(std::span<const float, kBands> in, std::span<float, kBands> out);

}  // namespace nuvela::rnnoise
