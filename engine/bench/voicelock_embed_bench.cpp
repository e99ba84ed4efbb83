// What one Voice Lock judgement costs: the filter-bank features of a 1.5 s window (72000 samples
// at 48 kHz) and one run of the speaker network on them, on the calling thread. The first
// embedding also builds the plan for 148 frames; it is timed apart.
//   nv_voicelock_embed_bench [MODEL]   (default: engine/models/speaker_resnet34.onnx)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "engine/src/voicelock/embedder.h"
#include "engine/src/voicelock/fbank.h"

namespace {

using namespace nuvela::voicelock;

double millis(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : NUVELA_SOURCE_DIR "/engine/models/speaker_resnet34.onnx";
  std::vector<float> window(72000);
  uint32_t state = 1;
  for (size_t i = 0; i < window.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = double(i) / 48000.0;
    window[i] = float(0.2 * std::sin(2 * M_PI * 140 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) +
                      0.01 * (double(state >> 8) / double(1 << 24) - 0.5));
  }

  std::optional<SpeakerModel> model;
  const double load_ms = millis([&] {
    auto m = SpeakerModel::load(path);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().chain().c_str());
      std::exit(1);
    }
    model.emplace(std::move(*m));
  });
  std::vector<float> first;
  const double first_ms = millis([&] { first = embed(*model, window).value(); });

  constexpr int kRuns = 30;
  std::vector<double> feature_ms, network_ms, total_ms;
  for (int r = 0; r < kRuns; ++r) {
    fbank::FbankFeatures f;
    feature_ms.push_back(millis([&] { f = fbank::log_mel_fbank(fbank::decimate_to_16k(window)); }));
    network_ms.push_back(millis([&] { (void)model->embed_features(f.frames, f.data); }));
    total_ms.push_back(millis([&] { (void)embed(*model, window); }));
  }
  std::printf("speaker model %s\n", path);
  std::printf("  load %.1f ms; first embedding with its plan for 148 frames %.1f ms; embedding length %zu\n",
              load_ms, first_ms, first.size());
  std::printf("  one 1.5 s window, median of %d: features %.2f ms + network %.2f ms; whole embedding %.2f ms\n",
              kRuns, median(feature_ms), median(network_ms), median(total_ms));
  return 0;
}
