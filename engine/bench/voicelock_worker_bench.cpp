// The Voice Lock worker against the clock: the cost of one comparison (1.5 s of speech through
// the speaker network and against the voiceprint), and a real-time run in which the gate's side
// pushes one speech block every 10 ms while the worker judges; the ring must never overflow.
// Usage: nv_voicelock_worker_bench [seconds of the real-time run, default 120] [model path]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/src/voicelock/enrol.h"
#include "engine/src/voicelock/embedder.h"
#include "engine/src/voicelock/worker.h"

using namespace nuvela;
using namespace nuvela::voicelock;
using Clock = std::chrono::steady_clock;

namespace {

// A voiced, slowly gliding harmonic signal with a syllable envelope.
std::vector<float> voice(size_t n, float f0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = float(i) / 48000.0f;
    float v = 0;
    for (int h = 1; h <= 10; ++h) v += std::sin(6.2831853f * (f0 + 10.0f * std::sin(3.0f * t)) * float(h) * t) / float(h);
    x[i] = 0.1f * v * (0.6f + 0.4f * std::sin(6.2831853f * 4.0f * t));
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  const std::filesystem::path model =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::path(NUVELA_SOURCE_DIR) / "engine/models/speaker_resnet34.onnx";

  auto state = VoiceLockState::create();
  if (Status s = state->load_model(model); !s) {
    std::fprintf(stderr, "%s\n", s.error().chain().c_str());
    return 1;
  }
  Result<Voiceprint> vp = enroll(*state, voice(6 * 48000, 120.0f));
  if (!vp) {
    std::fprintf(stderr, "enrolment: %s\n", vp.error().message().c_str());
    return 1;
  }

  // 1. One comparison as the worker makes it: the lock, the network on 72000 samples, the dot.
  const std::vector<float> window = voice(SpeechWindow::kWindowSamples, 180.0f);
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    std::lock_guard lock(state->inner_mutex);
    Result<std::vector<float>> e = embed(*state->inner.model, window);
    float dot = 0;
    for (size_t k = 0; e && k < e.value().size(); ++k) dot += e.value()[k] * state->inner.voiceprint->embedding[k];
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!e) return 1;
    (void)dot;
  }
  std::sort(ms.begin() + 1, ms.end());  // the first one builds the network's plan
  std::printf("comparison (1.5 s of speech): first %.1f ms (plan built), then median %.1f ms, max %.1f ms "
              "over %zu; budget 1000 ms of speech between comparisons\n",
              ms[0], ms[1 + (ms.size() - 1) / 2], ms.back(), ms.size() - 1);

  // 2. Real time: a block every 10 ms, all speech, one segment; the worker on its own thread.
  *state->enabled = true;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [feed, worker_end] = RingBuffer<VoiceBlock>::create(kVoiceRingSlots);
  std::thread worker(run_worker, state, std::move(worker_end), running);
  const std::vector<float> speech = voice(48000 * 4, 200.0f);
  VoiceBlock block;
  block.segment = 1;
  block.speech = true;
  uint64_t pushed = 0, lost = 0, most_waiting = 0;
  const uint64_t blocks = uint64_t(seconds * 100.0);
  const auto start = Clock::now();
  for (uint64_t b = 0; b < blocks; ++b) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * b));
    const size_t at = size_t(b * kBlockSamples) % (speech.size() - kBlockSamples);
    std::copy_n(speech.begin() + ptrdiff_t(at), kBlockSamples, block.samples.begin());
    most_waiting = std::max<uint64_t>(most_waiting, kVoiceRingSlots - feed.free_slots());
    if (feed.push(block)) ++pushed;
    else ++lost;
  }
  *running = false;
  worker.join();
  std::printf("real-time run of %.0f s: %llu blocks pushed, %llu lost to a full ring, at most %llu of %llu slots "
              "waiting; last similarity %.3f, verdict %s\n",
              seconds, (unsigned long long)pushed, (unsigned long long)lost, (unsigned long long)most_waiting,
              (unsigned long long)kVoiceRingSlots, double(state->similarity->load()) / 1000.0,
              speaker_state_name(state->verdict->load_state()));
  return lost == 0 ? 0 : 2;
}
