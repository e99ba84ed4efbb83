#pragma once
// Deterministic test signals in 16-bit sample scale at 48 kHz.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace nuvela::rnnoise::testing {

// Uniform in [-0.5, 0.5); the same generator as tools/rnnoise/golden.py.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 1664525u + 1013904223u;
    return double(state_ >> 8) / 16777216.0 - 0.5;
  }

 private:
  uint32_t state_;
};

// A 12-harmonic voice gliding from 120 Hz upwards, switched on and off at 2.5 Hz; the same
// formula as tools/rnnoise/golden.py. Amplitudes in 16-bit scale.
inline std::vector<float> gliding_voice(size_t samples, double voice_amplitude, double noise_amplitude,
                                        uint32_t seed = 12345) {
  std::vector<float> x(samples);
  Lcg noise(seed);
  for (size_t n = 0; n < samples; ++n) {
    const double t = double(n) / 48000.0;
    const double phase = 2.0 * std::numbers::pi * (120.0 * t + 50.0 * t * t);
    const double env = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 2.5 * t);
    double voiced = 0.0;
    for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / h;
    x[n] = float(voice_amplitude * env * voiced + noise_amplitude * noise.next());
  }
  return x;
}

}  // namespace nuvela::rnnoise::testing
