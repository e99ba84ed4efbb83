/*
 * Checks a microphone recording from its sample target to its finished audio. A RecordingAppender
 * turns device buffers into mono floats in a shared state until the target is reached and then
 * raises done; start_recording() puts it behind a device stream, and finish() drops that stream
 * and hands out the samples at 48 kHz. The appender tests call it directly, while the
 * StartRecording tests push buffers through the fake host's streams.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/src/recording.h"
#include "engine/tests/log_capture.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela::capture {
namespace {

using audio::SampleFormat;

// Negative, zero and NaN lengths all give a target of 0. NaN needs its own case because it
// compares false with everything, so a plain test for negative values would let it through to the
// integer conversion.
TEST(RecordingTarget, RateTimesNonNegativeSeconds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint32_t rate;
    float seconds;
    size_t target;
  };
  const Case cases[] = {{44100, 10.0f, 441000}, {48000, 15.0f, 720000}, {48000, 0.5f, 24000},
                        {48000, -1.0f, 0},      {48000, nan, 0},        {48000, 0.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(recording_target(c.rate, c.seconds), c.target) << c.rate << " Hz, " << c.seconds << " s";
}

// Holds an appender together with the shared state it writes to, so a test can feed buffers of one
// sample type and look at the result.
template <typename T>
struct AppendRig {
  AppendRig(size_t target, size_t channels, ChannelMode mode = ChannelMode::average())
      : append(mode, shared, target, channels) {}
  void call(std::vector<T> data) { append(std::span<const T>(data), {}); }
  std::vector<float> samples() { return shared->samples; }
  // Has to stay declared before append: members are initialised in this order, and the appender is
  // constructed from this pointer.
  std::shared_ptr<RecordingShared> shared = std::make_shared<RecordingShared>();
  RecordingAppender<T> append;
};

TEST(RecordingAppender, CollectsTheTargetThenIgnoresTheRest) {
  AppendRig<int16_t> rig(5, 2);
  // 16384 / 32768 = 0.5, averaged with 0 gives 0.25; the third frame averages -1 and 0 to -0.5.
  rig.call({16384, 0, 16384, 16384, -32768, 0, 99});  // 3 frames, the odd sample is never read
  EXPECT_EQ(rig.samples(), (std::vector<float>{0.25f, 0.5f, -0.5f}));
  EXPECT_FALSE(rig.shared->done.load());
  // Three of five samples are held, so only the frames (0, 0) and (8192, 8192) still fit, giving 0
  // and 0.25.
  rig.call({0, 0, 8192, 8192, 100, 100, 200, 200});  // crosses the target: only 2 of 4 frames
  EXPECT_EQ(rig.samples(), (std::vector<float>{0.25f, 0.5f, -0.5f, 0.0f, 0.25f}));
  EXPECT_TRUE(rig.shared->done.load());
  rig.call({16384, 16384});
  EXPECT_EQ(rig.samples().size(), 5u);

  AppendRig<int16_t> exact(2, 1);
  exact.call({16384, 16384});  // reaching the target exactly raises done too
  EXPECT_TRUE(exact.shared->done.load());

  // With a target of 0 the first callback raises done and stores nothing.
  AppendRig<float> nothing(0, 1);
  nothing.call({0.5f});
  EXPECT_TRUE(nothing.shared->done.load());
  EXPECT_TRUE(nothing.samples().empty());
}

TEST(RecordingAppender, ChannelRuleAndConversionOfTheCaptureStream) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With four channels and no choice given, the first channel alone is taken: averaging would turn
  // the first frame into 0.7 instead of 0.1. NaN and infinity become silence.
  AppendRig<float> four(10, 4, channel_mode(4, std::nullopt));
  four.call({0.1f, 0.9f, 0.9f, 0.9f, nan, 0.0f, 0.0f, 0.0f, inf, 0.0f, 0.0f, 0.0f, -0.3f, 1.0f, 1.0f, 1.0f});
  EXPECT_EQ(four.samples(), (std::vector<float>{0.1f, 0.0f, 0.0f, -0.3f}));

  AppendRig<uint16_t> u16(10, 1);
  // Unsigned samples are centred on 32768, so 49152 gives (49152 - 32768) / 32768 = 0.5.
  u16.call({0, 32768, 49152});
  EXPECT_EQ(u16.samples(), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  AppendRig<int32_t> i32(10, 1);
  i32.call({std::numeric_limits<int32_t>::min(), 1 << 30});
  EXPECT_EQ(i32.samples(), (std::vector<float>{-1.0f, 0.5f}));
}

class StartRecording : public nuvela::testing::FakeHostTest {
 protected:

  // Returns the device just added, which is the last in the host's list, so devices of earlier
  // cases with the same name are not picked up.
  audio::Device add(audio::FakeDeviceSetup spec) {
    host->add(std::move(spec));
    return host->devices().value().back();
  }

};

TEST_F(StartRecording, RecordsTheTargetAndFinishesAt48k) {
  // device_samples counts at the device's rate and finished at 48 kHz: 441000 x 48000 / 44100 =
  // 480000.
  struct Case {
    audio::DeviceConfig config;
    float seconds;
    size_t device_samples;
    size_t finished;
  };
  const Case cases[] = {
      {{2, 44100, std::nullopt, SampleFormat::I16}, 10.0f, 441000, 480000},
      {{1, 48000, std::nullopt, SampleFormat::F32}, 15.0f, 720000, 720000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.sample_rate);
    Result<RecordingStream> rec = start_recording(add(audio::FakeDeviceSetup::input("Mic", c.config)), c.seconds, std::nullopt);
    ASSERT_TRUE(rec.ok()) << rec.error().chain();
    EXPECT_EQ(rec->sample_rate(), c.config.sample_rate);
    std::shared_ptr<audio::FakeStream> fake = host->last_stream();
    ASSERT_TRUE(fake->playing());
    EXPECT_EQ(fake->config(), (audio::StreamConfig{c.config.channels, c.config.sample_rate}));

    // A ramp the device delivers in 10 ms buffers, somewhat more than asked for.
    const size_t frames = c.config.sample_rate / 100;
    size_t sent = 0;
    while (sent < c.device_samples + 5 * frames) {
      if (c.config.sample_format == SampleFormat::I16) {
        // Both channels hold 8192 / 32768 = 0.25, so the average is 0.25 as well.
        std::vector<int16_t> buffer(frames * c.config.channels, 8192);
        fake->drive_input<int16_t>(buffer);
      } else {
        std::vector<float> buffer(frames);
        for (size_t i = 0; i < frames; ++i) buffer[i] = float(sent + i) / float(c.device_samples);
        fake->drive_input<float>(buffer);
      }
      sent += frames;
      // done must flip with the very buffer that reaches the target: the 1000th of 441 frames, or
      // the 1500th of 480.
      EXPECT_EQ(rec->done(), sent >= c.device_samples);
    }
    std::vector<float> out = rec->finish();
    ASSERT_EQ(out.size(), c.finished);
    EXPECT_TRUE(fake->dropped());
    if (c.config.sample_format == SampleFormat::F32) {
      // At 48 kHz nothing is converted, so the samples must equal the ramp exactly; a lost or
      // repeated buffer would shift all that follow.
      for (size_t i = 0; i < out.size(); i += 997) ASSERT_EQ(out[i], float(i) / float(c.device_samples));
    } else {
      // Looks at the middle, away from the edges where the converter meets silence.
      EXPECT_NEAR(out[out.size() / 2], 0.25f, 1e-4f);
    }
    // The first finish() took the samples out, so a second one has nothing left to give.
    EXPECT_TRUE(rec->finish().empty());
  }
}

TEST_F(StartRecording, FinishBeforeAnyCallbackGivesNothing) {
  Result<RecordingStream> rec = start_recording(add(audio::FakeDeviceSetup::input("Mic")), 1.0f, std::nullopt);
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(rec->done());
  EXPECT_TRUE(rec->finish().empty());
  // finish() raises done even though the target was never reached.
  EXPECT_TRUE(rec->done());
}

TEST_F(StartRecording, TheFirstStreamErrorIsKeptAndDoesNotEndTheRecording) {
  test::LogCapture log;
  Result<RecordingStream> rec = start_recording(add(audio::FakeDeviceSetup::input("Mic")), 1.0f, std::nullopt);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->error(), std::nullopt);
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  fake->fail(audio::StreamError::device_not_available());
  fake->fail(audio::StreamError::backend("Connection terminated"));
  // The second failure is logged but does not replace the first as the stream's error.
  EXPECT_EQ(rec->error(), "Micro débranché ou indisponible.");
  EXPECT_FALSE(rec->done());
  EXPECT_EQ(log.count("Recording error: Micro débranché ou indisponible."), 1u);
  EXPECT_EQ(log.count("Recording error: Erreur du flux micro : A backend-specific error has occurred: Connection terminated"), 1u);
  // The stream still takes audio after both errors, and finish() returns it.
  EXPECT_TRUE(fake->drive_input<float>(std::vector<float>(480, 0.5f)));
  EXPECT_EQ(rec->finish().size(), 480u);
}

TEST_F(StartRecording, Failures) {
  struct Case {
    audio::FakeDeviceSetup device;
    std::string error;
  };
  const auto with_format = [](SampleFormat f) {
    return audio::FakeDeviceSetup::input("Mic", {2, 48000, std::nullopt, f});
  };
  std::vector<Case> cases;
  for (SampleFormat f : {SampleFormat::I8, SampleFormat::U8, SampleFormat::F64})
    cases.push_back({with_format(f), "Format d'entrée non pris en charge : " + std::string(audio::sample_format_name(f))});
  // An output device has no input config, so this fails before a format is even looked at.
  cases.push_back({audio::FakeDeviceSetup::output("Speakers"), "Failed to query default input config"});
  audio::FakeDeviceSetup refusing = with_format(SampleFormat::F32);
  refusing.refuse_build = true;
  cases.push_back({refusing, "Failed to build recording stream"});
  for (Case& c : cases) {
    Result<RecordingStream> rec = start_recording(add(c.device), 1.0f, std::nullopt);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().message(), c.error);
  }
  // None of the cases above got as far as leaving a stream on the host.
  EXPECT_TRUE(host->streams().empty());

  // Here the build succeeds and only starting fails, so a stream does exist and must be dropped.
  audio::FakeDeviceSetup silent = with_format(SampleFormat::F32);
  silent.refuse_play = true;
  Result<RecordingStream> rec = start_recording(add(silent), 1.0f, std::nullopt);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), "Failed to start recording");
  ASSERT_EQ(host->streams().size(), 1u);
  EXPECT_TRUE(host->last_stream()->dropped());
}

}  // namespace
}  // namespace nuvela::capture
