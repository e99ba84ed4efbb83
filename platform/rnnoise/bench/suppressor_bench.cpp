// Prints what one 480-sample frame of the noise suppressor costs on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/rnnoise/features.h"
#include "platform/rnnoise/network.h"
#include "platform/rnnoise/suppressor.h"
#include "platform/rnnoise/tests/synthetic.h"

using namespace nuvela::rnnoise;

template <typename F>
double best_micros_per_frame(size_t frames, F&& per_frame) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t t = 0; t < frames; ++t) per_frame(t);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / double(frames));
  }
  return best;
}

int main() {
  constexpr size_t frames = 1000;  // 10 s of audio
  const auto in = testing::gliding_voice(frames * kFrameSize, 8000.0, 2000.0);
  std::vector<float> out(in.size());
  auto frame_in = [&](size_t t) { return std::span<const float, kFrameSize>(in.data() + t * kFrameSize, kFrameSize); };

  Suppressor suppressor;
  const double whole = best_micros_per_frame(frames, [&](size_t t) {
    suppressor.process_frame(frame_in(t), std::span<float, kFrameSize>(out.data() + t * kFrameSize, kFrameSize));
  });
  FeatureExtractor extractor;
  FrameAnalysis analysis;
  const double analysis_only = best_micros_per_frame(frames, [&](size_t t) { extractor.analyse(frame_in(t), analysis); });
  GainNetwork network;
  std::array<float, kBands> gains{};
  const double network_only = best_micros_per_frame(frames, [&](size_t) { network.estimate(analysis.features, gains); });

  std::printf("noise suppressor, 480-sample frame (10 ms), best of 5 runs of %zu frames:\n", frames);
  std::printf("  whole frame     %7.1f us  (%.2f %% of one core in real time)\n", whole, whole / 100.0);
  std::printf("  analysis+pitch  %7.1f us\n", analysis_only);
  std::printf("  network         %7.1f us\n", network_only);
  return 0;
}
