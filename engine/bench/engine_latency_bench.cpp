// End-to-end latency of the send pipeline on the test sound server (tools/sound_server.sh, with
// PULSE_SERVER set): tone bursts played into the test microphone's feed are timed, on the stream
// clock, from when they are heard at the microphone to when their onset is captured from the
// virtual cable, with processing off and on. Prints the measured figures beside the engine's own
// estimate.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/src/lib.h"
#include "platform/core/log.h"
#include "engine/tests/sound_streams.h"

namespace {

using namespace nuvela;
using test::kRate;

constexpr size_t kPeriod = kRate * 2 / 5;  // a burst every 400 ms
constexpr size_t kBurst = kRate * 6 / 100;  // of 60 ms
constexpr size_t kBursts = 15;

// Bursts of an 800 Hz tone with short ramps, silence between them.
std::vector<float> bursts() {
  std::vector<float> out(kBursts * kPeriod, 0.0f);
  for (size_t b = 0; b < kBursts; ++b)
    for (size_t i = 0; i < kBurst; ++i) {
      const float ramp = std::min({1.0f, float(i) / 48.0f, float(kBurst - i) / 48.0f});
      out[b * kPeriod + i] = 0.3f * ramp * std::sin(2.0f * std::numbers::pi_v<float> * 800.0f * float(i) / kRate);
    }
  return out;
}

void measure(bool processing) {
  AudioEngine engine(EngineConfig{.enabled = processing});
  if (Status s = engine.start(); !s.ok()) {
    std::printf("engine start failed: %s\n", s.error().message().c_str());
    return;
  }
  std::optional<audio::Device> feed_device = test::find_device("Virtual Mic Feed");
  std::optional<audio::Device> cable_capture = test::find_device("CABLE Output");
  if (!feed_device || !cable_capture) {
    std::printf("the test sound server's devices are missing\n");
    return;
  }
  const size_t lead = kRate;  // one second for priming and for the AGC to settle
  test::Recorder recorder(*cable_capture);
  test::Feed feed(*feed_device, bursts(), lead);
  recorder.play();
  feed.play();
  while (!feed.done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double estimate_ms = double(engine.metrics()->estimated_latency_us.load()) / 1000.0;
  const MetricsValues counters = engine.metrics()->snapshot();
  feed.stop();
  recorder.stop();
  engine.stop();

  // Onset: the first sample after each burst was heard whose level reaches a fifth of the
  // recording's peak.
  const std::vector<float>& got = recorder.samples();
  float peak = 0.0f;
  for (float v : got) peak = std::max(peak, std::abs(v));
  std::vector<double> latencies;
  for (size_t b = 0; b < kBursts && peak > 0.01f; ++b) {
    std::optional<int64_t> heard = feed.heard_at(b * kPeriod);
    if (!heard) continue;
    for (size_t j = 0; j < got.size(); ++j) {
      std::optional<int64_t> at = recorder.captured_at(j);
      if (!at || *at < *heard) continue;
      if (*at > *heard + 300'000'000) break;  // not within 300 ms: lost
      if (std::abs(got[j]) >= 0.2f * peak) {
        latencies.push_back(double(*at - *heard) / 1e6);
        break;
      }
    }
  }
  if (latencies.empty()) {
    std::printf("processing %-3s: no burst arrived\n", processing ? "on" : "off");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("processing %-3s: microphone to cable %.1f ms median (min %.1f, max %.1f, %zu of %zu bursts); "
              "engine estimate %.1f ms; underruns %llu, overruns %llu, trims %llu, last block %.1f%% of its period\n",
              processing ? "on" : "off", latencies[latencies.size() / 2], latencies.front(), latencies.back(),
              latencies.size(), kBursts, estimate_ms, (unsigned long long)counters.output_underruns,
              (unsigned long long)counters.input_overruns, (unsigned long long)counters.latency_trims,
              double(counters.cpu_percent));
}

}  // namespace

int main() {
  if (!std::getenv("PULSE_SERVER")) {
    std::printf("PULSE_SERVER is not set: start tools/sound_server.sh and point PULSE_SERVER at it\n");
    return 0;
  }
  (void)nuvela::log::install_from_env();
  measure(false);
  measure(true);
  return 0;
}
