#pragma once
// The committed noisy-speech fixture (speech.s16 + noise.s16, 48 kHz mono s16) for benchmarks:
// the denoisers skip or shortcut silent and noise-only frames, so only speech gives their real
// cost. Header-only, so any benchmark can use it whatever it links.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nuvela::testing {

inline std::vector<float> read_s16_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(raw.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto lo = uint8_t(raw[2 * i]), hi = uint8_t(raw[2 * i + 1]);
    out[i] = float(int16_t(uint16_t(lo | (hi << 8)))) / 32768.0f;
  }
  return out;
}

// Speech plus noise at the fixture's own levels, looped to `samples` samples; empty when the
// files are missing. `source_dir` is the repository root.
inline std::vector<float> speech_mixture(const std::filesystem::path& source_dir, size_t samples) {
  const auto dir = source_dir / "engine/tests/denoise/data";
  const auto speech = read_s16_file(dir / "speech.s16");
  const auto noise = read_s16_file(dir / "noise.s16");
  if (speech.empty() || speech.size() != noise.size()) return {};
  std::vector<float> mix(samples);
  for (size_t i = 0; i < samples; ++i) mix[i] = speech[i % speech.size()] + noise[i % noise.size()];
  return mix;
}

// The one-minute load average, to print beside timings taken on a shared machine.
inline double load_average() {
  double load = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

}  // namespace nuvela::testing
