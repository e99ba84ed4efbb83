// The calibration reading against the test sound server (tools/sound_server.sh): the test
// microphone hears what the test plays into "Virtual Mic Feed".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine/src/calibration/run.h"
#include "engine/tests/calibration/synthetic_voice.h"
#include "engine/tests/sound_streams.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::calibration {
namespace {

using namespace std::chrono_literals;
using nuvela::testing::LoadedModule;

struct Ticks {
  std::vector<std::pair<float, float>> calls;
  ProgressCallback callback() {
    return [this](float elapsed, float total) { calls.emplace_back(elapsed, total); };
  }
};

class CalibrationRunOnSoundServer : public nuvela::testing::SoundServerTest {
 protected:
  // Plays `signal` into the test microphone for as long as the feed lives.
  std::unique_ptr<test::Feed> feed(std::vector<float> signal) {
    std::optional<audio::Device> sink = test::find_device("Virtual Mic Feed");
    if (!sink) return nullptr;
    auto f = std::make_unique<test::Feed>(*sink, std::move(signal), 0);
    if (!f->play()) return nullptr;
    return f;
  }
};

TEST_F(CalibrationRunOnSoundServer, FailsBeforeRecordingWithoutTheDevice) {
  std::atomic<bool> cancel{false};
  Ticks ticks;
  Result<RunOutcome> r = run(std::string("No Such Microphone"), 2.0f, cancel, ticks.callback());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Input device 'No Such Microphone' not found");
  EXPECT_TRUE(ticks.calls.empty());
}

TEST_F(CalibrationRunOnSoundServer, SpeechGivesOneTickPerHalfSecondAndTheReport) {
  // Synthetic syllables from 0.5 s to 3.5 s over a quiet noise bed, 4 s in all.
  std::vector<float> x = testing::noise_bed(4 * 48000, 0.001f);
  testing::add_speech(x, 0.5, 3.0, 0.3f);
  auto f = feed(x);
  ASSERT_NE(f, nullptr);
  std::atomic<bool> cancel{false};
  Ticks ticks;
  Result<RunOutcome> r = run(std::nullopt, 4.0f, cancel, ticks.callback());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().report.device_name, "Test Microphone");
  // The loop ends on the clock or on a full stream, whichever comes first: the last capture
  // period may still be on its way when the 4 s are up.
  EXPECT_LE(r.value().samples.size(), size_t(4 * 48000));
  EXPECT_GE(r.value().samples.size(), size_t(4 * 48000 - 2 * 480));
  ASSERT_GE(ticks.calls.size(), 7u);
  EXPECT_LE(ticks.calls.size(), 9u);
  for (size_t i = 0; i < ticks.calls.size(); ++i) {
    EXPECT_EQ(ticks.calls[i].second, 4.0f);
    EXPECT_LE(ticks.calls[i].first, 4.0f);
    if (i > 0) {
      EXPECT_GT(ticks.calls[i].first, ticks.calls[i - 1].first);
    }
  }
  EXPECT_NEAR(ticks.calls.front().first, 0.5f, 0.1f);
}

TEST_F(CalibrationRunOnSoundServer, SilenceAndTooLittleSpeechAreRefused) {
  // Nothing played: the microphone delivers digital zeros.
  std::atomic<bool> cancel{false};
  Ticks ticks;
  Result<RunOutcome> silent = run(std::nullopt, 2.0f, cancel, ticks.callback());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "No audio signal detected. Check your microphone connection and volume.");

  // 0.6 s of loud signal in a quiet bed.
  std::vector<float> x = testing::noise_bed(3 * 48000, 0.001f);
  std::fill(x.begin() + 48000, x.begin() + 48000 + 28800, 0.3f);
  auto f = feed(x);
  ASSERT_NE(f, nullptr);
  Result<RunOutcome> short_speech = run(std::nullopt, 3.0f, cancel, ticks.callback());
  ASSERT_FALSE(short_speech.ok());
  EXPECT_EQ(short_speech.error().message(),
            "Not enough speech detected (0.6s). Please speak clearly during calibration.");
}

TEST_F(CalibrationRunOnSoundServer, CancelStopsTheRecordingAtTheNextTick) {
  for (auto cancel_after : {0ms, 1200ms}) {
    std::atomic<bool> cancel{false};
    Ticks ticks;
    const auto start = std::chrono::steady_clock::now();
    std::future<Result<RunOutcome>> r =
        std::async(std::launch::async, [&] { return run(std::nullopt, 15.0f, cancel, ticks.callback()); });
    std::this_thread::sleep_for(cancel_after);
    cancel.store(true);
    const auto raised = std::chrono::steady_clock::now();
    Result<RunOutcome> out = r.get();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), kCancelledText);
    EXPECT_LT(stopped - raised, 1500ms);  // the next tick, with room for a loaded machine
    // No tick after the cancel was raised.
    const float raised_at = std::chrono::duration<float>(raised - start).count();
    for (const auto& [elapsed, total] : ticks.calls) EXPECT_LE(elapsed, raised_at);
    EXPECT_LE(ticks.calls.size(), size_t(cancel_after.count() / 500));
  }
}

TEST_F(CalibrationRunOnSoundServer, AVanishingMicrophoneEndsTheRunWithTheStreamError) {
  LoadedModule sink("module-null-sink sink_name=CalUnplugFeed rate=48000 channels=1 format=float32le "
                    "sink_properties=device.description=Cal-Unplug-Feed");
  ASSERT_TRUE(sink.ok()) << sink.index();
  LoadedModule source("module-remap-source master=CalUnplugFeed.monitor source_name=CalUnplugMic "
                      "source_properties=device.description=Cal-Unplug-Mic");
  ASSERT_TRUE(source.ok()) << source.index();
  std::atomic<bool> cancel{false};
  Ticks ticks;
  std::future<Result<RunOutcome>> r = std::async(
      std::launch::async, [&] { return run(std::string("Cal-Unplug-Mic"), 15.0f, cancel, ticks.callback()); });
  std::this_thread::sleep_for(1200ms);
  source.unload();
  ASSERT_EQ(r.wait_for(3s), std::future_status::ready) << "the run went on without its microphone";
  Result<RunOutcome> out = r.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Micro débranché ou indisponible.");
}

}  // namespace
}  // namespace nuvela::calibration
