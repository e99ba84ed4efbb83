// Prints what one 480-sample frame of the noise suppressor costs on this machine, fed noisy
// speech (the committed speech and noise fixture, looped): the whole frame, median and 90th
// percentile, and its parts (analysis with the pitch search, the network) on the same frames.
// The timings are wall-clock figures; the machine's load average is printed beside them.
//
// nv_rnnoise_bench [frames]
// Instructions per frame, whatever the load:
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='nuvela::rnnoise::Suppressor::process_frame*' build/platform/rnnoise/nv_rnnoise_bench 300
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/core/testing/speech_mixture.h"
#include "platform/core/testing/timing_stats.h"
#include "platform/rnnoise/features.h"
#include "platform/rnnoise/network.h"
#include "platform/rnnoise/suppressor.h"

using namespace nuvela::rnnoise;
using Clock = std::chrono::steady_clock;

namespace {

using Stats = nuvela::testing::TimingStats;

Stats stats_of(std::vector<double> v) { return nuvela::testing::timing_stats(std::move(v)); }

// Per-frame times of `per_frame(t)` over the frames, after a warm-up over the first 50.
template <typename F>
Stats time_frames(size_t frames, F&& per_frame) {
  for (size_t t = 0; t < std::min<size_t>(50, frames); ++t) per_frame(t);
  std::vector<double> times;
  times.reserve(frames);
  for (size_t t = 0; t < frames; ++t) {
    const auto start = Clock::now();
    per_frame(t);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return stats_of(std::move(times));
}

void print_row(const char* what, const Stats& s) {
  std::printf("  %-16s median %7.1f us  p90 %7.1f us  mean %7.1f us\n", what, s.median, s.p90, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t frames = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 3000;
  auto in = nuvela::testing::speech_mixture(NUVELA_SOURCE_DIR, frames * kFrameSize);
  if (in.empty()) {
    std::printf("the speech fixture is missing\n");
    return 1;
  }
  for (float& x : in) x *= 32768.0f;  // the suppressor works in 16-bit sample scale
  std::vector<float> out(in.size());
  auto frame_in = [&](size_t t) { return std::span<const float, kFrameSize>(in.data() + t * kFrameSize, kFrameSize); };

  std::printf("load average at start: %.2f\n", nuvela::testing::load_average());
  Suppressor suppressor;
  const Stats whole = time_frames(frames, [&](size_t t) {
    suppressor.process_frame(frame_in(t), std::span<float, kFrameSize>(out.data() + t * kFrameSize, kFrameSize));
  });
  FeatureExtractor extractor;
  FrameAnalysis analysis;
  std::vector<std::array<float, kFeatures>> features(frames);
  const Stats analysis_only = time_frames(frames, [&](size_t t) {
    extractor.analyse(frame_in(t), analysis);
    features[t] = analysis.features;
  });
  GainNetwork network;
  std::array<float, kBands> gains{};
  const Stats network_only = time_frames(frames, [&](size_t t) { network.estimate(features[t], gains); });

  std::printf("noise suppressor, 480-sample frames (10 ms) of noisy speech, %zu frames:\n", frames);
  print_row("whole frame", whole);
  print_row("analysis+pitch", analysis_only);
  print_row("network", network_only);
  std::printf("  whole frame: %.2f %% of one core in real time (mean)\n", whole.mean / 100.0);
  std::printf("load average at end: %.2f\n", nuvela::testing::load_average());
  return 0;
}
