// Cost of each signal stage per 10-ms block (480 samples at 48 kHz), and of the resamplers.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "engine/src/chain.h"
#include "engine/src/latency.h"
#include "engine/src/resample.h"

namespace {

using namespace nuvela;
constexpr size_t kBlock = 480;

// Leaves the samples untouched, so a chain built on it is timed without any denoising work of its
// own.
class PassDenoiser : public denoise::Denoiser {
 public:
  explicit PassDenoiser(bool native) : native_(native) {}
  void process(std::span<float>) override {}
  void reset() override {}
  uint64_t latency_samples() const override { return 480; }
  // The answer is fixed at construction and is the only difference between the two chain runs in
  // main: true for the native limit, false for the dry mix.
  bool set_attenuation_limit(bool, float) override { return native_; }

 private:
  bool native_;
};

std::vector<float> speechlike(size_t n, uint32_t rate) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    // The 180 Hz tone swells and fades three times a second between 0.2 and 1.0 of its level, like
    // syllables. The peak stays within 0.2 + 0.05 = 0.25, well below full scale.
    s[i] = float(0.2 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                 0.05 * std::sin(2 * M_PI * 2300 * t));
  }
  return s;
}

// Runs `step` once per simulated block and prints the mean cost of one block.
void report(const char* name, int blocks, const std::function<void(int)>& step) {
  for (int i = 0; i < blocks / 10; ++i) step(i);  // warm up
  const auto start = std::chrono::steady_clock::now();
  // The index starts again at 0, but whatever state the step's stage built up during the warm-up
  // carries over.
  for (int i = 0; i < blocks; ++i) step(i);
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / blocks;
  // A block lasts 10000 us, so us / 10000 * 100 is us / 100: a 50 us block prints as 0.5 %.
  std::printf("%-44s %9.2f us per 10-ms block  (%6.3f %% of real time)\n", name, us, us / 100.0);
}

}  // namespace

int main() {
  const int blocks = 20000;
  const auto signal = speechlike(kBlock * 1000, 48000);
  std::vector<float> block(kBlock);
  // Copies in a fresh block each time, because a stage that works in place would otherwise be fed
  // its own output. The signal wraps after 1000 blocks (10 s), and the copy is part of each figure
  // whose step calls it.
  auto load = [&](int i) {
    const size_t at = size_t(i % 1000) * kBlock;
    std::copy(signal.begin() + at, signal.begin() + at + kBlock, block.begin());
  };

  processing::Biquad highpass{0.99262255f, -1.9852451f, 0.99262255f, -1.9851906f, 0.9852995f};
  report("high-pass", blocks, [&](int i) { load(i); highpass.process(block); });

  processing::Agc agc;
  report("AGC", blocks, [&](int i) { load(i); agc.process(block); });

  processing::Limiter limiter;
  report("limiter", blocks, [&](int i) { load(i); limiter.process(block); });

  processing::AdaptiveStrength adaptive;
  // Takes one level per block instead of samples, cycling from 0.01 to 0.07, so no block copy is
  // counted here.
  report("adaptive strength", blocks, [&](int i) { adaptive.step(0.01f * float(1 + i % 7)); });

  // The limiter is called separately after the chain, and both are counted in the one figure.
  chain::ProcessingChain native(std::make_unique<PassDenoiser>(true));
  report("chain without denoiser (native limit)", blocks,
         [&](int i) { load(i); native.process(block, true, 12.0f); native.limiter().process(block); });
  chain::ProcessingChain mixed(std::make_unique<PassDenoiser>(false));
  report("chain without denoiser (dry mix)", blocks,
         [&](int i) { load(i); mixed.process(block, true, 12.0f); mixed.limiter().process(block); });

  {
    const auto in = speechlike(441 * 1000, 44100);
    resample::Resampler up(44100, 48000, 441);
    std::vector<float> out;
    // Clearing keeps the capacity, so output up to 8192 samples needs no allocation inside the
    // timed steps.
    out.reserve(8192);
    report("resampler 44.1 kHz -> 48 kHz (441 in)", blocks, [&](int i) {
      out.clear();
      up.process(std::span<const float>(in.data() + size_t(i % 1000) * 441, 441), out);
    });
    resample::Resampler down(48000, 44100, 480);
    report("resampler 48 kHz -> 44.1 kHz (480 in)", blocks, [&](int i) {
      load(i);
      out.clear();
      down.process(block, out);
    });
    resample::Resampler same(48000, 48000, 480);
    // Runs once, before the warm-up, so its cost is not in the figure.
    same.prime(std::span<const float>(signal.data(), kBlock));
    report("resampler 48 kHz -> 48 kHz after switch-on", blocks, [&](int i) {
      load(i);
      out.clear();
      same.process(block, out);
    });
  }
  {
    std::vector<float> out;
    out.reserve(8192);
    latency::OutputStage pass(48000, 960, 12000);
    pass.set_device_frames(480);
    report("output stage 48 kHz, pass-through", blocks, [&](int i) {
      load(i);
      out.clear();
      pass.push(block, 1440, 0.005, out);
    });
    // The same durations as the stage above, at 44.1 kHz: 882 samples are 20 ms, as 960 are at 48
    // kHz.
    latency::OutputStage steered(44100, 882, 11025);
    steered.set_device_frames(441);
    report("output stage 44.1 kHz, steered", blocks, [&](int i) {
      load(i);
      out.clear();
      // The second argument sweeps from 1323 to 1372 and starts over every 50 blocks, where the
      // pass-through run holds it constant.
      steered.push(block, 1323 + uint64_t(i % 50), 0.005, out);
    });
  }
  {
    const int count = 50;
    const auto start = std::chrono::steady_clock::now();
    // Each pass also destroys its resampler, so the figure covers both.
    for (int i = 0; i < count; ++i) resample::Resampler made(44100, 48000, 441);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-44s %9.2f us each (the sinc table is shared after the first)\n", "resampler creation", us / count);
  }
  {
    const auto recording = speechlike(441000, 44100);
    const auto start = std::chrono::steady_clock::now();
    // A single run without warm-up; the time includes allocating the returned buffer.
    const auto converted = resample::resample_buffer(recording, 44100, 48000);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-44s %9.2f ms for 10 s of audio (%zu samples)\n", "resample_buffer 44.1 kHz -> 48 kHz", ms,
                converted.size());
  }
  return 0;
}
