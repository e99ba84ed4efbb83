#pragma once
// The speaker network's input: 48 kHz speech lowered to 16 kHz behind a windowed-sinc low-pass,
// then 80 log-mel band energies per 25 ms frame every 10 ms, each band less its mean over the
// call. Pure functions in single precision; tools/speaker/fbank.py computes the same numbers.
#include <cstdint>
#include <span>
#include <vector>

namespace nuvela::voicelock::fbank {

inline constexpr size_t kBands = 80;
inline constexpr size_t kFrameSamples = 400;  // 25 ms at 16 kHz
inline constexpr size_t kHopSamples = 160;    // 10 ms at 16 kHz

struct FbankFeatures {
  uint64_t frames = 0;
  std::vector<float> data;  // frames x 80, frame-major: data[f * 80 + b]
};

// floor(n / 3) samples at 16 kHz; output j is centred on input 3j (91 taps, cut-off 6800 Hz),
// samples outside the input counting as 0.
std::vector<float> decimate_to_16k(std::span<const float> samples_48k);

// Fewer than 400 samples give 0 frames; otherwise (n - 400) / 160 + 1 frames.
FbankFeatures log_mel_fbank(std::span<const float> samples_16k);

// Frames that log_mel_fbank gives for n samples at 48 kHz after decimation.
inline uint64_t frames_for_48k(size_t n) {
  const size_t m = n / 3;
  return m < kFrameSamples ? 0 : (m - kFrameSamples) / kHopSamples + 1;
}

}  // namespace nuvela::voicelock::fbank
