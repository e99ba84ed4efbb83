// The microphone test commands on the test sound server (tools/sound_server.sh): a tone fed to
// the test microphone is recorded for the page's 10 s and both copies play back in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <span>

#include "app/src/commands/test_recording.h"
#include "engine/src/devices.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::commands {
namespace {

using namespace std::chrono_literals;

// Plays a generated mono signal into a playback device for as long as it lives.
class Feeder {
 public:
  Feeder(const audio::Device& device, std::function<float(uint64_t)> signal) {
    Result<audio::StreamPtr> s = device.build_output_stream<float>(
        {1, 48000},
        [this, signal = std::move(signal)](std::span<float> buffer, const audio::OutputCallbackInfo&) {
          uint64_t p = position_.load();
          for (float& v : buffer) v = signal(p++);
          position_.store(p);
        },
        nullptr);
    if (s && s.value()->play()) stream_ = std::move(s.value());
  }
  bool ok() const { return stream_ != nullptr; }

 private:
  std::atomic<uint64_t> position_{0};
  audio::StreamPtr stream_;
};

double amplitude_at(std::span<const float> x, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hz * double(i) / 48000.0;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / double(x.size());
}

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
  Feeder tone(feed.value(), [](uint64_t n) {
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
    const std::span<const float> middle = std::span<const float>((*kept)->original).subspan(240000, 48000);
    EXPECT_NEAR(amplitude_at(middle, 440.0), 0.3, 0.03);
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
