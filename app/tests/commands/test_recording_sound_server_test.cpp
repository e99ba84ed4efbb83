// The microphone test commands on the test sound server (tools/sound_server.sh): a tone fed to
// the test microphone is recorded for the page's 10 s and both copies play back in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <span>
#include <thread>

#include "app/src/commands/test_recording.h"
#include "engine/src/devices.h"
#include "platform/audio/tests/feeder.h"
#include "platform/audio/tests/signal_match.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::commands {
namespace {

using namespace std::chrono_literals;
using nuvela::testing::amplitude_at;
using nuvela::testing::Feeder;

class TestRecordingOnSoundServer : public nuvela::testing::SoundServerTest {
 protected:
  app::EngineState state{app::startup_engine_config()};
  app::RecordingState recording;
};

TEST_F(TestRecordingOnSoundServer, RecordsTenSecondsAndPlaysBothCopies) {
  EXPECT_EQ(test_has_recording(recording).value(), Json(false));
  EXPECT_EQ(test_play_original(recording).error().message(), "No recording available");
  EXPECT_EQ(test_play_cleaned(recording).error().message(), "No recording available");

  Result<audio::Device> feed = output::find_output_device("Virtual Mic Feed");
  ASSERT_TRUE(feed.ok());
  Feeder tone(feed.value(), 48000, [](uint64_t n) {
    return 0.3f * float(std::sin(2 * std::numbers::pi * 440.0 * double(n % 48000) / 48000.0));
  });
  ASSERT_TRUE(tone.ok());
  std::this_thread::sleep_for(300ms);

  // What the page sends: the default microphone, 10 s, the automatic strength.
  Result<Json> made = test_record(state, recording, "", 10.0, "auto");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const uint64_t samples = made.value()["samples"];
  EXPECT_GE(samples, 470000u);
  EXPECT_LE(samples, 480000u);
  EXPECT_EQ(made.value().dump(),
            app::Json::object({{"duration_secs", app::f32(float(samples) / 48000.0f)}, {"samples", samples}}).dump());
  EXPECT_EQ(test_has_recording(recording).value(), Json(true));
  {
    auto kept = recording.lock();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->cleaned.size(), samples);
    // The tone in most 100 ms windows (a loaded machine may leave gaps in the feed).
    const std::span<const float> original((*kept)->original);
    size_t windows = 0, right = 0;
    for (size_t at = 4800; at + 4800 <= original.size(); at += 4800, ++windows)
      if (std::abs(amplitude_at(original.subspan(at, 4800), 440.0) - 0.3) < 0.03) ++right;
    EXPECT_GE(2 * right, windows) << right << " of " << windows << " windows hold the tone";
  }

  // A failed recording keeps the earlier one.
  EXPECT_EQ(test_record(state, recording, "No such microphone", 1.0, "low").error().message(),
            "Input device 'No such microphone' not found");
  EXPECT_EQ(test_has_recording(recording).value(), Json(true));

  const double duration = double(samples) / 48000.0;
  for (auto play : {&test_play_original, &test_play_cleaned}) {
    const auto start = std::chrono::steady_clock::now();
    Result<Json> played = play(recording);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(played.ok()) << played.error().message();
    EXPECT_TRUE(played.value().is_null());
    EXPECT_GE(took, duration - 0.2);
    EXPECT_LE(took, duration + 2.5);
  }
}

}  // namespace
}  // namespace nuvela::commands
