/*
 * Checks how a buffer of samples is played once on an output device and how failures come back.
 * The filler is first called directly, without a stream. The other tests run build_playback_stream
 * against a fake host. That call returns only when playback has ended or failed, so start puts it
 * on a second thread while the test acts as the device, pulling buffers with drive_output or
 * reporting an error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/src/playback.h"
#include "engine/tests/log_capture.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela::output {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;

TEST(PlaybackFiller, EachSampleOnEveryChannelThenSilence) {
  auto shared = std::make_shared<PlaybackShared>();
  shared->samples = {0.5f, -0.5f, 1.0f};
  // Unsigned 16-bit audio is centred on 32768: 0.5 becomes 32768 + 16384 = 49152, -0.5 becomes
  // 16384, 1.0 is held at 65535 and silence is 32768, not 0. The buffers are preset to 7, so a
  // slot left unwritten shows.
  PlaybackFiller<uint16_t> fill(shared, 2);
  std::vector<uint16_t> buffer(4, 7);
  // Four slots on two channels take two of the three samples, so the end is not reached yet.
  fill(std::span<uint16_t>(buffer), {});
  EXPECT_EQ(buffer, (std::vector<uint16_t>{49152, 49152, 16384, 16384}));
  EXPECT_FALSE(shared->done.load());
  buffer.assign(5, 7);  // two frames and a trailing partial one, which still counts as a frame
  fill(std::span<uint16_t>(buffer), {});
  EXPECT_EQ(buffer, (std::vector<uint16_t>{65535, 65535, 32768, 32768, 32768}));
  EXPECT_TRUE(shared->done.load());

  // With nothing to play, the first call gives silence and raises the end at once.
  auto empty = std::make_shared<PlaybackShared>();
  PlaybackFiller<float> first(empty, 1);
  std::vector<float> out(3, 1.0f);
  first(std::span<float>(out), {});
  EXPECT_EQ(out, std::vector<float>(3, 0.0f));
  EXPECT_TRUE(empty->done.load());
}

class BuildPlaybackStream : public nuvela::testing::FakeHostTest {
 protected:

  audio::Device add(audio::FakeDeviceSetup spec) {
    host->add(std::move(spec));
    return host->devices().value().back();
  }

  // Runs the playback on a thread of its own and returns once its stream plays (or it ended).
  std::future<Status> start(const audio::Device& device, std::vector<float> samples) {
    const size_t before = host->streams().size();
    // std::launch::async is needed: ended() looks for a ready state that a deferred task would not
    // reach by itself. The future's destructor waits for the call, so a test that stops early
    // still sits out the playback.
    std::future<Status> f = std::async(std::launch::async, [device, samples = std::move(samples)] {
      return build_playback_stream(device, samples);
    });
    // The count is tested first, so last_stream is asked only once a new stream exists. ended(f)
    // stops the wait when the call fails before it plays.
    while (!(host->streams().size() > before && host->last_stream()->playing()) && !ended(f))
      std::this_thread::sleep_for(1ms);
    return f;
  }
  static bool ended(std::future<Status>& f) { return f.wait_for(0s) == std::future_status::ready; }

};

TEST_F(BuildPlaybackStream, PlaysTheWholeBufferOnceAndReturnsAfterTheEnd) {
  test::LogCapture log;
  std::vector<float> samples(4800);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) / 4800.0f;
  std::future<Status> done = start(add(audio::FakeDeviceSetup::output("Speakers")), samples);
  // Shared ownership keeps the fake readable after the playback has dropped its stream.
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  std::vector<float> heard;
  std::vector<float> buffer(960);
  while (!ended(done)) {
    if (fake->drive_output<float>(buffer)) heard.insert(heard.end(), buffer.begin(), buffer.end());
    std::this_thread::sleep_for(1ms);
  }
  Status result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_TRUE(fake->dropped());
  // Two channels give 9600 values for the 4800 samples. There can be more: the device may be
  // driven again, with silence, before the playing thread has returned.
  ASSERT_GE(heard.size(), 2 * samples.size());
  for (size_t i = 0; i < heard.size(); ++i) {
    const float expected = i / 2 < samples.size() ? samples[i / 2] : 0.0f;
    ASSERT_EQ(heard[i], expected) << "sample " << i;
  }
  EXPECT_EQ(log.count("Playback started samples=4800 rate=48000"), 1u);
}

TEST_F(BuildPlaybackStream, ConvertsToTheDeviceRate) {
  test::LogCapture log;
  std::future<Status> done =
      start(add(audio::FakeDeviceSetup::output("Speakers", {1, 44100, std::nullopt, SampleFormat::I16})),
            std::vector<float>(480000, 0.5f));
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  // One second per call on one channel. Ten seconds of input become 441000 samples, and the middle
  // of the sixth buffer lies far from both ends of the converted signal; 0.5 is 16384 there.
  std::vector<int16_t> buffer(44100);
  size_t middle = 0;
  for (int calls = 0; !ended(done); ++calls) {
    if (fake->drive_output<int16_t>(buffer) && calls == 5) middle = size_t(buffer[22050]);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done.get().ok());
  EXPECT_NEAR(double(middle), 16384.0, 2.0);
  EXPECT_EQ(log.count("Playback started samples=441000 rate=44100"), 1u);
}

TEST_F(BuildPlaybackStream, AStreamErrorBeforeTheEndFails) {
  test::LogCapture log;
  std::future<Status> done = start(add(audio::FakeDeviceSetup::output("Speakers")), std::vector<float>(48000, 0.1f));
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  // One buffer holds 480 frames on two channels, a hundredth of the 48000 samples, so the error
  // comes well before the end.
  std::vector<float> buffer(960);
  EXPECT_TRUE(fake->drive_output<float>(buffer));
  EXPECT_TRUE(fake->fail(audio::StreamError::device_not_available()));
  Status result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Sortie audio indisponible pendant la lecture.");
  EXPECT_TRUE(fake->dropped());
  EXPECT_EQ(log.count("Playback error: "), 1u);
}

TEST_F(BuildPlaybackStream, AStreamErrorAfterTheEndChangesNothing) {
  std::future<Status> done = start(add(audio::FakeDeviceSetup::output("Speakers")), std::vector<float>(100, 0.1f));
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  std::vector<float> buffer(960);
  EXPECT_TRUE(fake->drive_output<float>(buffer));  // plays all 100 and raises the end
  EXPECT_TRUE(fake->fail(audio::StreamError::backend("Connection terminated")));
  EXPECT_TRUE(done.get().ok());
}

TEST_F(BuildPlaybackStream, AStreamThatNeverPlaysFailsAtItsDeadline) {
  const auto started = std::chrono::steady_clock::now();
  // Nobody drives the stream, so its end is never raised. 480 samples last 10 ms, and the call
  // gives up 2 s after that with the same message as for a stream error.
  std::future<Status> done = start(add(audio::FakeDeviceSetup::output("Speakers")), std::vector<float>(480, 0.1f));
  Status result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Sortie audio indisponible pendant la lecture.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2010ms);  // 10 ms of audio plus 2 s
  EXPECT_TRUE(host->last_stream()->dropped());
}

TEST_F(BuildPlaybackStream, Failures) {
  struct Case {
    audio::FakeDeviceSetup device;
    std::string error;
  };
  const auto with_format = [](SampleFormat f) {
    return audio::FakeDeviceSetup::output("Speakers", {2, 48000, std::nullopt, f});
  };
  std::vector<Case> cases;
  for (SampleFormat f : {SampleFormat::I8, SampleFormat::U32, SampleFormat::F64})
    cases.push_back({with_format(f), "Format de sortie non pris en charge : " + std::string(audio::sample_format_name(f))});
  cases.push_back({audio::FakeDeviceSetup::input("Mic"), "Failed to query default output config"});
  audio::FakeDeviceSetup refusing = with_format(SampleFormat::F32);
  refusing.refuse_build = true;
  cases.push_back({refusing, "Failed to build playback stream"});
  for (Case& c : cases) {
    Status result = build_playback_stream(add(c.device), std::vector<float>(480, 0.1f));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(host->streams().empty());

  // Here the stream is built and only starting it is refused, so it appears in the host's list and
  // must have been dropped.
  audio::FakeDeviceSetup silent = with_format(SampleFormat::F32);
  silent.refuse_play = true;
  Status result = build_playback_stream(add(silent), std::vector<float>(480, 0.1f));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to start playback");
  ASSERT_EQ(host->streams().size(), 1u);
  EXPECT_TRUE(host->last_stream()->dropped());
}

}  // namespace
}  // namespace nuvela::output
