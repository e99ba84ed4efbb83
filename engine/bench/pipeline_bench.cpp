// Cost of the pipeline thread's work per 10 ms block: drain, resampling, chain, Voice Lock gate,
// limiter, metrics, quality statistics, output stage and latency estimate. The denoiser is a
// pass-through here, so the figures are the pipeline's own share; the denoiser's cost adds to it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/src/pipeline.h"
#include "engine/src/voicelock/state.h"

namespace {

using namespace nuvela;

class PassThroughDenoiser : public denoise::Denoiser {
 public:
  void process(std::span<float>) override {}
  void reset() override {}
  uint64_t latency_samples() const override { return 480; }
  bool set_attenuation_limit(bool, float) override { return false; }
};

struct Setup {
  const char* name;
  uint32_t in_rate;
  uint32_t out_rate;
  bool processing;
  bool voicelock;
};

void measure(const Setup& setup) {
  auto [mic, pipeline_in] = RingBuffer<float>::create(std::max<uint32_t>(setup.in_rate / 10, 4096));
  auto [pipeline_out, speakers] = RingBuffer<float>::create(std::max<uint32_t>(setup.out_rate / 4, 4096));
  auto [gate_feed, worker_end] = RingBuffer<voicelock::VoiceBlock>::create(voicelock::kVoiceRingSlots);
  auto voicelock_state = voicelock::VoiceLockState::create();
  *voicelock_state->enabled = setup.voicelock;

  pipeline::PipelineContext ctx;
  ctx.quality = QualityStats::create();
  ctx.metrics = Metrics::create();
  ctx.strength = std::make_shared<std::atomic<uint8_t>>(3);
  ctx.enabled = std::make_shared<std::atomic<bool>>(setup.processing);
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.pipeline_config = std::make_shared<pipeline::SharedPipelineConfig>();
  ctx.config_changed = std::make_shared<std::atomic<bool>>(false);
  ctx.agc_gain_memory = std::make_shared<std::atomic<int32_t>>(pipeline::kNoGainMemory);
  ctx.health = Health::create();
  ctx.voicelock_gate.emplace(voicelock::VoiceLockGate::for_state(*voicelock_state, std::move(gate_feed)));
  ctx.input_rate = setup.in_rate;
  ctx.output_rate = setup.out_rate;
  pipeline::PipelineLoop loop(std::move(pipeline_in), std::move(pipeline_out),
                              std::make_unique<PassThroughDenoiser>(), std::move(ctx));

  // 10 ms of a speech-like tone over a little noise at the microphone's rate.
  const size_t per_block = setup.in_rate / 100;
  std::vector<float> input(per_block);
  uint64_t phase = 0;
  uint32_t noise = 1;
  auto fill_input = [&] {
    for (float& x : input) {
      noise = noise * 1664525u + 1013904223u;
      x = 0.1f * std::sin(float(phase++ % setup.in_rate) * 6.2831855f * 220.0f / float(setup.in_rate)) +
          0.001f * (float(noise >> 8) / float(1 << 24) - 0.5f);
    }
  };
  auto one_block = [&] {
    fill_input();
    mic.write(input);
    while (loop.run_pass() == pipeline::PipelineLoop::Pass::Block) {
    }
    // The device takes one callback's worth and leaves the stage's target in the ring, as a
    // device on the same clock would; an emptied ring would make the stage chase a drift.
    const uint64_t per_callback = setup.out_rate / 100;
    if (speakers.available() >= per_callback + loop.output_stage().target()) speakers.advance(per_callback);
    while (worker_end.pop()) {
    }
  };

  for (int i = 0; i < 300; ++i) one_block();
  // Best of three runs of 10000 blocks (100 s of audio each), against noise from other work.
  constexpr int kBlocks = 10000;
  double us = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) one_block();
    us = std::min(us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                          kBlocks);
  }
  std::printf("%-44s %8.2f us per 10 ms block  (%5.2f %% of real time)\n", setup.name, us, us / 100.0);
}

}  // namespace

int main() {
  const Setup setups[] = {
      {"48 kHz -> 48 kHz, processing off", 48000, 48000, false, false},
      {"48 kHz -> 48 kHz, processing on", 48000, 48000, true, false},
      {"48 kHz -> 48 kHz, processing on, Voice Lock on", 48000, 48000, true, true},
      {"44.1 kHz -> 48 kHz, processing on", 44100, 48000, true, false},
      {"48 kHz -> 44.1 kHz, processing on", 48000, 44100, true, false},
  };
  std::printf("pipeline thread cost (denoiser excluded: pass-through)\n");
  for (const auto& s : setups) measure(s);
  return 0;
}
