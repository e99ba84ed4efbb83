#pragma once
// A synthetic talker for the calibration tests: voiced syllables (a 150 Hz harmonic series under
// a syllable envelope) separated by pauses, over a quiet noise bed. Deterministic.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace nuvela::calibration::testing {

inline std::vector<float> noise_bed(size_t n, float rms, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> out(n);
  for (float& x : out) x = g(rng);
  return out;
}

// Adds `seconds` of syllables at `start` (seconds) with the given peak amplitude.
inline void add_speech(std::vector<float>& x, double start, double seconds, float amplitude) {
  const size_t begin = size_t(start * 48000.0);
  const size_t n = std::min(size_t(seconds * 48000.0), x.size() - begin);
  const double syllable = 0.25;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000.0;
    const double env = 0.6 + 0.4 * std::sin(std::numbers::pi * std::fmod(t, syllable) / syllable);
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * 150.0 * h * t) / h;
    x[begin + i] += float(amplitude * env * v / 2.2);
  }
}

// 15 s: speech from 1 to 5 s, 6 to 10 s and 11 to 14 s, noise bed at -60 dBFS.
inline std::vector<float> fifteen_seconds(float amplitude = 0.3f) {
  std::vector<float> x = noise_bed(15 * 48000, 0.001f);
  add_speech(x, 1.0, 4.0, amplitude);
  add_speech(x, 6.0, 4.0, amplitude);
  add_speech(x, 11.0, 3.0, amplitude);
  return x;
}

}  // namespace nuvela::calibration::testing
