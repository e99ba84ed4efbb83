// Cost of the pipeline thread's work per 10 ms block: drain, resampling, chain, Voice Lock gate,
// limiter, metrics, quality statistics, output stage and latency estimate. First with a
// pass-through denoiser (the pipeline's own share, on a tone), then the whole send pipeline
// with each real denoiser on noisy speech (the committed speech and noise fixture, looped):
// the network denoiser only does its full work on speech. Wall-clock figures on a shared
// machine: the load average is printed beside them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/src/denoise/murlane.h"
#include "engine/src/denoise/rnnoise.h"
#include "engine/src/pipeline.h"
#include "engine/src/voicelock/state.h"
#include "platform/core/log.h"
#include "platform/core/testing/speech_mixture.h"

namespace {

using namespace nuvela;

class PassThroughDenoiser : public denoise::Denoiser {
 public:
  void process(std::span<float>) override {}
  void reset() override {}
  uint64_t latency_samples() const override { return 480; }
  bool set_attenuation_limit(bool, float) override { return false; }
};

enum class Backend { PassThrough, Murlane, Rnnoise };

struct Setup {
  const char* name;
  uint32_t in_rate;
  uint32_t out_rate;
  bool processing;
  bool voicelock;
  Backend backend = Backend::PassThrough;
};

std::unique_ptr<denoise::Denoiser> make_denoiser(Backend backend) {
  if (backend == Backend::Rnnoise) return std::make_unique<denoise::RnnoiseDenoiser>();
  if (backend == Backend::Murlane) {
    auto made = denoise::MurlaneDenoiser::create();
    if (made) return std::move(made.value());
    std::printf("cannot set up the network denoiser: %s\n", made.error().chain().c_str());
    return nullptr;
  }
  return std::make_unique<PassThroughDenoiser>();
}

// The speech fixture at 48 kHz, for the setups whose microphone runs at that rate.
const std::vector<float>& speech() {
  static const std::vector<float> mix = testing::speech_mixture(NUVELA_SOURCE_DIR, 48000 * 30);
  return mix;
}

void measure(const Setup& setup) {
  auto denoiser = make_denoiser(setup.backend);
  if (!denoiser) return;
  const bool on_speech = setup.backend != Backend::PassThrough;
  if (on_speech && (setup.in_rate != 48000 || speech().empty())) {
    std::printf("%-44s no speech fixture at this rate\n", setup.name);
    return;
  }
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
                              std::move(denoiser), std::move(ctx));

  // 10 ms of a speech-like tone over a little noise at the microphone's rate.
  const size_t per_block = setup.in_rate / 100;
  std::vector<float> input(per_block);
  uint64_t phase = 0;
  uint32_t noise = 1;
  size_t speech_at = 0;
  auto fill_input = [&] {
    if (on_speech) {
      const auto& mix = speech();
      for (float& x : input) x = mix[speech_at++ % mix.size()];
      return;
    }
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
  // Best of three runs of 10000 blocks (100 s of audio each; 3000 with a real denoiser),
  // against noise from other work; and the median block, which a loaded machine's preemptions
  // touch least.
  const int blocks = on_speech ? 3000 : 10000;
  double us = 1e30;
  std::vector<double> block_times;
  block_times.reserve(size_t(blocks));
  for (int run = 0; run < 3; ++run) {
    block_times.clear();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      one_block();
      block_times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    us = std::min(us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                          blocks);
  }
  std::nth_element(block_times.begin(), block_times.begin() + blocks / 2, block_times.end());
  const double median = block_times[size_t(blocks / 2)];
  std::printf("%-52s %8.2f us per 10 ms block (%5.2f %% of a core); median block %7.2f us (%5.2f %%)\n", setup.name,
              us, us / 100.0, median, median / 100.0);
}

}  // namespace

int main() {
  log::replace_for_tests(log::Subscriber{.filter = *log::Filter::parse("warn"), .color = false,
                                         .write = [](std::string_view) {}});
  std::printf("load average at start: %.2f\n", testing::load_average());
  const Setup setups[] = {
      {"48 kHz -> 48 kHz, processing off", 48000, 48000, false, false},
      {"48 kHz -> 48 kHz, processing on", 48000, 48000, true, false},
      {"48 kHz -> 48 kHz, processing on, Voice Lock on", 48000, 48000, true, true},
      {"44.1 kHz -> 48 kHz, processing on", 44100, 48000, true, false},
      {"48 kHz -> 44.1 kHz, processing on", 48000, 44100, true, false},
  };
  std::printf("pipeline thread cost (denoiser excluded: pass-through)\n");
  for (const auto& s : setups) measure(s);
  const Setup send[] = {
      {"48 kHz -> 48 kHz, network denoiser, noisy speech", 48000, 48000, true, false, Backend::Murlane},
      {"48 kHz -> 48 kHz, network denoiser + Voice Lock", 48000, 48000, true, true, Backend::Murlane},
      {"48 kHz -> 48 kHz, recurrent suppressor, noisy speech", 48000, 48000, true, false, Backend::Rnnoise},
  };
  std::printf("whole send pipeline with the denoiser (one thread)\n");
  for (const auto& s : send) measure(s);
  std::printf("load average at end: %.2f\n", testing::load_average());
  return 0;
}
