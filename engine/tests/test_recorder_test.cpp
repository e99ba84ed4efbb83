/*
 * Tests record() and play() against a fake audio host, so no sound hardware is involved. A
 * successful call blocks until its stream has done its work, so it runs on a thread of its own
 * while the test thread supplies samples, errors or nothing at all through the fake stream. That
 * stream must exist before the test can touch it: start() waits for this when recording, and
 * play_empty() polls for it when playing. The outcome then comes back through a future, and the
 * log lines are checked against the same call.
 */
#include "engine/src/test_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/tests/delay_denoiser.h"
#include "engine/tests/log_capture.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela::test_recorder {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;

// NaN compares false with every number, so a clamp made of plain comparisons could let it through.
// The table pins it to the 10 s maximum, like +inf, while negative requests and -inf give 0.
TEST(ClampDuration, ZeroToTenSecondsNanGivesTen) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float requested;
    float recorded;
  };
  const Case cases[] = {{10.0f, 10.0f}, {2.5f, 2.5f}, {30.0f, 10.0f}, {inf, 10.0f},
                        {nan, 10.0f},   {0.0f, 0.0f}, {-5.0f, 0.0f},  {-inf, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(clamp_duration(c.requested), c.recorded) << c.requested;
}

// A fake microphone at 8 kHz whose stream runs `speed` times as fast as real time.
class Record : public nuvela::testing::FakeHostTest {
 protected:
  void SetUp() override {
    FakeHostTest::SetUp();
    // The device rate differs from the 48 kHz of the result, so every captured sample has to
    // become six: 1000 samples in give 6000 out.
    host->set_default_input(host->add(audio::FakeDeviceSetup::input("Mic", {1, kRate, std::nullopt, SampleFormat::F32})));
  }
  // Records on a thread of its own; returns once its stream plays (or the call ended).
  std::future<Result<Recording>> start(float seconds, std::optional<std::string> name = std::nullopt) {
    // The name and duration are captured by copy because start() returns while the thread is still
    // recording. A future from std::async also joins in its destructor, so a test that leaves
    // early on a failed ASSERT still waits for record() to end.
    std::future<Result<Recording>> f = std::async(std::launch::async, [name, seconds] {
      return record(name, seconds, 2, PipelineConfig{}, [] { return std::make_unique<nuvela::testing::DelayDenoiser>(480, true); });
    });
    // Without the second condition this would spin forever when record() returns before a stream
    // plays. wait_for(0s) only polls, so the sleep sets the pace.
    while (!(!host->streams().empty() && host->last_stream()->playing()) && f.wait_for(0s) != std::future_status::ready)
      std::this_thread::sleep_for(1ms);
    return f;
  }
  // Lets the microphone deliver a constant level in 10 ms periods.
  void run_microphone(double speed) {
    // At 8 kHz a period is 8000 / 100 = 80 samples. The callback is given a size in bytes, which
    // converts to a count of floats because SetUp opens the microphone as F32.
    host->last_stream()->start_pacer(kRate / 100, speed, [](void* data, size_t bytes) {
      std::vector<float> level(bytes / sizeof(float), 0.25f);
      std::memcpy(data, level.data(), bytes);
    });
  }

  static constexpr uint32_t kRate = 8000;
};

TEST_F(Record, RecordsTheClampedDurationAt48kAndLogsTheRequest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float requested;
    size_t samples;
    const char* logged;
  };
  // The sample count follows the clamped duration (30 s becomes 10 s, 10 * 48000 = 480000), while
  // the log shows the duration as requested and the rate of the device.
  const Case cases[] = {{30.0f, 480000, "duration_secs=30 rate=8000"},
                        {nan, 480000, "duration_secs=nan rate=8000"},
                        {0.5f, 24000, "duration_secs=0.5 rate=8000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    test::LogCapture log;
    std::future<Result<Recording>> f = start(c.requested);
    // Needs the stream that start() waited for. At 40 times real time, the 10 s cases take about a
    // quarter of a second.
    run_microphone(40.0);
    Result<Recording> rec = f.get();
    ASSERT_TRUE(rec.ok()) << rec.error().chain();
    EXPECT_EQ(rec->original.size(), c.samples);
    EXPECT_EQ(rec->cleaned.size(), c.samples);
    EXPECT_EQ(rec->sample_rate, 48000u);
    // The middle sample is far from both ends, where resampling a signal that begins abruptly can
    // stray from the constant level.
    EXPECT_NEAR(rec->original[c.samples / 2], 0.25f, 1e-3f);
    EXPECT_EQ(log.count(std::string("Recording started ") + c.logged), 1u);
    EXPECT_EQ(log.count("Recording complete samples=" + std::to_string(c.samples)), 1u);
  }
}

TEST_F(Record, AMicrophoneThatStopsEarlyGivesWhatArrived) {
  std::future<Result<Recording>> f = start(0.5f);
  std::shared_ptr<audio::FakeStream> mic = host->last_stream();
  // One buffer of 125 ms, then nothing more. The result holds 1000 * 6 = 6000 samples, not the
  // 24000 asked for, so the missing time is not padded.
  ASSERT_TRUE(mic->drive_input<float>(std::vector<float>(1000, 0.25f)));
  Result<Recording> rec = f.get();  // at the deadline, 0.6 s after the start
  ASSERT_TRUE(rec.ok()) << rec.error().chain();
  EXPECT_EQ(rec->original.size(), 6000u);
  EXPECT_EQ(rec->cleaned.size(), 6000u);
}

TEST_F(Record, NothingCapturedIsAnError) {
  // A microphone that never delivers, and a request that asks for nothing.
  for (float seconds : {0.2f, -5.0f}) {
    SCOPED_TRACE(seconds);
    test::LogCapture log;
    std::future<Result<Recording>> f = start(seconds);
    // A duration of -5 clamps to 0. The microphone runs in this case, so the error comes from the
    // empty request and not from a silent device.
    if (seconds < 0) run_microphone(1.0);
    Result<Recording> rec = f.get();
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().message(), "No audio received from the microphone");
    EXPECT_EQ(log.count("Recording complete"), 0u);
    // The stream has to be released on the error path too.
    EXPECT_TRUE(host->last_stream()->dropped());
  }
}

TEST_F(Record, AStreamErrorDuringTheRecordingDiscardsIt) {
  std::future<Result<Recording>> f = start(5.0f);
  std::shared_ptr<audio::FakeStream> mic = host->last_stream();
  ASSERT_TRUE(mic->drive_input<float>(std::vector<float>(1000, 0.25f)));
  // The 5 s request keeps the deadline far away, so the failure arrives while record() is still
  // collecting. The 1000 samples already delivered are not returned.
  ASSERT_TRUE(mic->fail(audio::StreamError::device_not_available()));
  Result<Recording> rec = f.get();
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), "Micro débranché ou indisponible.");
  EXPECT_TRUE(mic->dropped());
}

TEST_F(Record, DeviceAndStreamErrorsPassUnchanged) {
  // Called directly on the test thread, since both cases fail before there is a stream to drive.
  // The default microphone from SetUp exists, yet a name that is not found does not fall back to
  // it.
  Result<Recording> missing = record("Other Mic", 1.0f, 2, PipelineConfig{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Input device 'Other Mic' not found");

  host->add(audio::FakeDeviceSetup::input("Old Mic", {1, 48000, std::nullopt, SampleFormat::U8}));
  Result<Recording> refused = record("Old Mic", 1.0f, 2, PipelineConfig{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Format d'entrée non pris en charge : U8");
}

class Play : public nuvela::testing::FakeHostTest {
 protected:

  // Plays an empty copy, driving whatever stream it opens; returns the result and the stream's
  // rate (each fake output below has a rate of its own).
  std::pair<Status, uint32_t> play_empty() {
    std::future<Status> f = std::async(std::launch::async, [] { return play({}); });
    uint32_t rate = 0;
    std::vector<float> buffer(64);
    // The 1 ms wait is both the exit test and the pause between polls. If play() never opens a
    // stream, the rate stays 0.
    while (f.wait_for(1ms) != std::future_status::ready) {
      if (host->streams().empty()) continue;
      rate = host->last_stream()->config().sample_rate;
      host->last_stream()->drive_output<float>(buffer);
    }
    return {f.get(), rate};
  }
};

TEST_F(Play, PicksTheFirstRealOutputElseTheDefault) {
  struct Case {
    std::vector<std::pair<const char*, uint32_t>> outputs;  // name and rate, in enumeration order
    std::optional<size_t> default_output;
    uint32_t played_at;  // 0: no device found
    const char* logged;
  };
  // In the first case the cable is the default, yet the first output after it wins. In the second
  // neither name counts as a real output, so the default at index 1 is taken. The third has no
  // default to fall back to.
  const Case cases[] = {
      {{{"CABLE Input", 48000}, {"Speakers", 44100}, {"Headphones", 32000}}, 0, 44100, "Playing on device=\"Speakers\""},
      {{{"CABLE Input", 48000}, {"NUVELA Output", 32000}}, 1, 32000, "Playing on device=\"NUVELA Output\""},
      {{{"CABLE Input", 48000}}, std::nullopt, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Drops the devices and streams of the previous case, which would otherwise shift the default
    // index and the enumeration order.
    reset_host();
    for (const auto& [name, rate] : c.outputs)
      host->add(audio::FakeDeviceSetup::output(name, {2, rate, std::nullopt, SampleFormat::F32}));
    host->set_default_output(c.default_output);
    test::LogCapture log;
    auto [status, rate] = play_empty();
    if (c.played_at == 0) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), "No output device found");
      EXPECT_TRUE(host->streams().empty());
      // Leaves before `logged` is used, which is null in this case.
      continue;
    }
    EXPECT_TRUE(status.ok()) << status.error().chain();
    EXPECT_EQ(rate, c.played_at);
    EXPECT_EQ(log.count(c.logged), 1u);
  }
}

}  // namespace
}  // namespace nuvela::test_recorder
