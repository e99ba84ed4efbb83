// Prints the cost of the Murlane signal processing per frame and of reading a model archive of
// the size of the trained model.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "murcore/src/inference/model_params.h"
#include "murcore/src/lib.h"
#include "murcore/tests/archive_fixture.h"

using namespace murcore;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

static void bench_frames() {
  DspState state(48000, 960, 480, 32, 2);
  state.init_erb_norm();
  state.init_unit_norm(96);
  std::vector<float> input(480), output(480), erb(32);
  // A real transform of 960 points has 960 / 2 + 1 = 481 bins; the unit norm covers the first 96.
  std::vector<Complex> spectrum(481), spec_features(96);
  const float alpha = compute_norm_alpha(48000, 480, 1.0f);
  const int frames = 20000;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int f = 0; f < frames; ++f) {
      // Filling the input is part of the timed loop. The index stays below 20000 x 480 = 9600000,
      // under 2^24, so its conversion to float is exact.
      for (int i = 0; i < 480; ++i) input[i] = 0.1f * std::sin(0.05f * float(f * 480 + i));
      state.frame_analysis(input, spectrum);
      state.erb_features(spectrum, alpha, erb);
      // unit_norm works on a copy, so synthesis still gets the spectrum that the analysis
      // produced.
      std::copy(spectrum.begin(), spectrum.begin() + 96, spec_features.begin());
      state.unit_norm(spec_features, alpha);
      state.frame_synthesis(spectrum, output);
    }
    // The fastest round is the one least disturbed by other work on the machine.
    best = std::min(best, seconds_since(start) / frames);
  }
  // A hop of 480 samples at 48000 Hz lasts 0.010 s, so 100 us per frame would print as 1%.
  std::printf("dsp frame (analysis + ERB features + unit norm + synthesis, 960/480): %.2f us/frame, "
              "%.2f%% of real time (best of 5 x %d frames)\n",
              best * 1e6, best / 0.010 * 100, frames);
}

static void bench_archive() {
  // Trained weights deflate only a little: small pseudo-random floats of the model's sizes.
  uint32_t seed = 1;
  // The fixed seed is shared by reference, so the three networks differ from each other but repeat
  // from run to run. Whole floats are written; for 1954042 bytes the last two stay zero.
  auto weights = [&](size_t n) {
    testing::Bytes b(n);
    for (size_t i = 0; i + 4 <= n; i += 4) {
      float sum = 0;
      for (int k = 0; k < 3; ++k) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits give an exact float in [0, 1). Three of them, each shifted by 0.5, sum
        // to within 1.5 of zero, so weights stay within 0.075.
        sum += float(seed >> 8) / float(1u << 24) - 0.5f;
      }
      const float w = 0.05f * sum;
      std::memcpy(&b[i], &w, 4);
    }
    return b;
  };
  const testing::Bytes tar = testing::TarBuilder()
                                 .file("tmp/export/enc.onnx", weights(1954042))
                                 .file("tmp/export/erb_dec.onnx", weights(3292397))
                                 .file("tmp/export/df_dec.onnx", weights(3340803))
                                 .file("tmp/export/config.ini", testing::bytes_of("[df]\nsr = 48000\n"))
                                 .end()
                                 .bytes();
  // Packed once, ahead of the timed rounds, so compression does not count.
  const testing::Bytes archive = testing::gzip(tar);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto params = MurlaneModelParams::from_archive(archive);
    best = std::min(best, seconds_since(start));
    if (!params) std::printf("read failed: %s\n", params.error().chain().c_str());
  }
  std::printf("from_archive: %.1f ms for %zu bytes in, %zu bytes of tar (best of 5)\n", best * 1e3,
              archive.size(), tar.size());

  // Reset, or the faster result of the previous loop could stand in for this one.
  best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    const MurlaneModelParams params = MurlaneModelParams::load_default();
    best = std::min(best, seconds_since(start));
  }
  std::printf("load_default (compiled-in archive): %.3f ms (best of 5)\n", best * 1e3);
}

int main() {
  bench_frames();
  bench_archive();
}
