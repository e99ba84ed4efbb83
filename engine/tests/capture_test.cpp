/*
 * Exercises the microphone path without a real device, from the choice of channel to a built
 * stream. The pusher tests call an InputPusher directly, as an audio callback would, then read
 * back the ring and the shared Health and Metrics counters. The stream tests register a fake
 * device, build a stream on it and drive samples or errors through the fake stream, which accepts
 * samples only after play() and while its owner still holds it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/src/capture.h"
#include "engine/tests/log_capture.h"
#include "engine/tests/refused_builds.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela::capture {
namespace {

using audio::InputCallbackInfo;
using audio::SampleFormat;

TEST(ChannelMode, ChosenFromChannelsAndRequest) {
  struct Case {
    size_t channels;
    std::optional<uint16_t> requested;
    const char* mode;
  };
  // Without a request, one or two channels are averaged and three or more use channel 0. A request
  // for a channel the device lacks falls back to that same default: 2 of 2 gives the average, 9 of
  // 6 gives channel 0.
  const Case cases[] = {
      {1, std::nullopt, "Average"}, {2, std::nullopt, "Average"}, {4, std::nullopt, "Single(0)"},
      {3, std::nullopt, "Single(0)"}, {2, 1, "Single(1)"},        {2, 2, "Average"},  // missing channel dropped
      {1, 0, "Single(0)"},          {6, 5, "Single(5)"},          {6, 9, "Single(0)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(channel_mode(c.channels, c.requested).text(), c.mode) << c.channels << " channels";
}

TEST(InputConversion, SampleScalesAndMonoValues) {
  // Signed 16-bit values are divided by 32768, so only the negative end reaches full scale: 32767
  // / 32768 = 0.99997. Unsigned values are first centred on 32768.
  EXPECT_EQ(sample_to_f32(int16_t(-32768)), -1.0f);
  EXPECT_EQ(sample_to_f32(int16_t(32767)), 0.999969482421875f);
  EXPECT_EQ(sample_to_f32(uint16_t(0)), -1.0f);
  EXPECT_EQ(sample_to_f32(uint16_t(32768)), 0.0f);
  EXPECT_EQ(sample_to_f32(uint16_t(65535)), 0.999969482421875f);
  EXPECT_EQ(sample_to_f32(std::numeric_limits<int32_t>::min()), -1.0f);
  EXPECT_EQ(sample_to_f32(std::numeric_limits<int32_t>::max()), 1.0f);  // rounded to a float first

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> frame;
    ChannelMode mode;
    float expected;
  };
  // A result that is not finite becomes 0, so it cannot reach the ring. Single mode looks at its
  // own channel only, which is why the NaN beside it in the last case does no harm.
  const Case cases[] = {
      {{0.5f, -0.5f}, ChannelMode::average(), 0.0f},
      {{1.0f, 1.0f}, ChannelMode::average(), 1.0f},
      {{0.25f, 0.75f, 0.5f}, ChannelMode::average(), 0.5f},
      {{0.1f, 0.2f, 0.3f, 0.4f}, ChannelMode::single(0), 0.1f},
      {{0.1f, 0.2f}, ChannelMode::single(1), 0.2f},
      {{nan, 0.5f}, ChannelMode::average(), 0.0f},  // one bad channel spoils the frame
      {{0.5f, inf}, ChannelMode::average(), 0.0f},
      {{inf}, ChannelMode::single(0), 0.0f},
      {{0.5f, nan}, ChannelMode::single(0), 0.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(mono_value(c.frame.data(), c.frame.size(), c.mode), c.expected);
}

// A pusher on a small ring, with the ring's consumer kept for inspection.
template <typename T>
struct PushRig {
  explicit PushRig(size_t channels, ChannelMode mode = ChannelMode::average(), uint64_t capacity = 1000) {
    auto [p, c] = RingBuffer<float>::create(capacity);
    // The ring's two ends are split: the pusher owns the producer, the rig keeps the consumer.
    consumer = std::make_unique<RingConsumer<float>>(std::move(c));
    pusher = std::make_unique<InputPusher<T>>(mode, health, std::move(p), metrics, channels);
  }
  // Empties the ring as it reads, so it also makes room for the next push.
  std::vector<float> drain() {
    std::vector<float> out;
    while (std::optional<float> v = consumer->pop()) out.push_back(*v);
    return out;
  }
  // Default member initializers run before the constructor body, so both objects exist by the time
  // the pusher is given its share of them.
  std::shared_ptr<Health> health = std::make_shared<Health>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::unique_ptr<RingConsumer<float>> consumer;
  std::unique_ptr<InputPusher<T>> pusher;
};

// Callback time first, then capture time, each as seconds and nanoseconds. The latency is the
// first minus the second.
InputCallbackInfo instants(int64_t cb_s, uint32_t cb_ns, int64_t cap_s, uint32_t cap_ns) {
  return {{cb_s, cb_ns}, {cap_s, cap_ns}};
}

TEST(InputPusher, FillsTheRingAndCountsWhatDoesNotFit) {
  struct Case {
    const char* what;
    size_t samples;
    size_t channels;
    uint64_t already_queued;  // of a 1000-slot ring
    size_t pushed;
    uint64_t overruns;
  };
  // Overruns count callbacks that lost something, not lost frames: with 100 free slots 380 of 480
  // frames are lost, and the count is still 1. Seven samples in stereo make 3 whole frames, and
  // the odd sample is ignored.
  const Case cases[] = {
      {"fits", 960, 2, 0, 480, 0},
      {"100 free slots", 480, 1, 900, 100, 1},
      {"full ring", 480, 1, 1000, 0, 1},
      {"empty buffer", 0, 2, 0, 0, 0},
      {"incomplete tail frame", 7, 2, 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PushRig<int16_t> rig(c.channels);
    {
      // Something else filled the ring before: the pusher itself, with zeros.
      std::vector<int16_t> pre(c.already_queued * c.channels, 0);
      (*rig.pusher)(pre, instants(1, 0, 1, 0));
      // Without this the second push would not fit on top of the first (900 + 900 in 1000 slots)
      // and would raise the overrun counters before the measured push. It also moves the ring's
      // positions on, so that push need not start at slot 0.
      rig.drain();
      (*rig.pusher)(pre, instants(1, 0, 1, 0));
    }
    std::vector<int16_t> buffer(c.samples);
    // Both channels of a frame carry the same number, so averaging returns it unchanged, and
    // counting from 1 keeps these frames apart from the queued zeros.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = int16_t(i / c.channels + 1);
    (*rig.pusher)(buffer, instants(10, 5'000'000, 10, 1'000'000));
    // Holds the size of the latest callback, not a running total: the earlier pushes are not added
    // in, and frames that did not fit still count.
    EXPECT_EQ(rig.health->input_frames.load(), c.samples / c.channels);
    EXPECT_EQ(rig.health->input_latency_us.load(), 4000u);  // updated even for an empty buffer
    EXPECT_EQ(rig.metrics->input_overruns.load(), c.overruns);
    // Goes up by one per overrunning callback as well, however many frames were lost.
    EXPECT_EQ(rig.metrics->dropped_frames.load(), c.overruns);
    std::vector<float> got = rig.drain();
    // Has to be an ASSERT, because the loop below indexes got up to this size.
    ASSERT_EQ(got.size(), c.already_queued + c.pushed);
    // The oldest frames are kept, in order; the newest are what a full ring loses.
    for (size_t i = 0; i < c.pushed; ++i) ASSERT_EQ(got[c.already_queued + i], float(i + 1) / 32768.0f);
  }
}

TEST(InputPusher, LatencyOnlyFromConsistentInstants) {
  PushRig<float> rig(1);
  std::vector<float> buffer(10, 0.25f);
  (*rig.pusher)(buffer, instants(5, 100'000, 4, 999'900'000));  // borrows a second
  // 5.000100 s minus 4.999900 s is 200 µs. The nanosecond parts alone would give a negative
  // difference.
  EXPECT_EQ(rig.health->input_latency_us.load(), 200u);
  (*rig.pusher)(buffer, instants(5, 0, 5, 1));  // capture after the callback: kept
  // A capture 1 ns after the callback would give a negative latency, so the previous value stays.
  EXPECT_EQ(rig.health->input_latency_us.load(), 200u);
  (*rig.pusher)(buffer, instants(std::numeric_limits<int64_t>::max(), 0, std::numeric_limits<int64_t>::min(), 0));
  EXPECT_EQ(rig.health->input_latency_us.load(), 200u);  // too far apart for 64 bits of nanoseconds
}

TEST(InputPusher, WrapsAroundTheRingAndConvertsEachFormat) {
  // Channel 1 is the one read; the 9s in channel 0 would show up in the result if the wrong
  // channel were taken. With 8 slots, the second push of five frames fits only because the first
  // was drained.
  PushRig<uint16_t> rig(2, ChannelMode::single(1), 8);
  std::vector<uint16_t> five = {0, 0, 9, 16384, 9, 32768, 9, 49152, 9, 65535};
  (*rig.pusher)(five, instants(1, 0, 1, 0));
  EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 0.999969482421875f}));
  (*rig.pusher)(five, instants(1, 0, 1, 0));  // slots 5..7 then 0..1
  EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 0.999969482421875f}));

  PushRig<int32_t> wide(1);
  std::vector<int32_t> w = {std::numeric_limits<int32_t>::min(), 1 << 30};
  (*wide.pusher)(w, instants(1, 0, 1, 0));
  EXPECT_EQ(wide.drain(), (std::vector<float>{-1.0f, 0.5f}));
}

TEST(InputError, FrenchTextsIntoHealth) {
  Health health;
  on_input_error(health, audio::StreamError::device_not_available());
  on_input_error(health, audio::StreamError::backend("Connection terminated"));
  // The later backend error has not displaced the text for the missing device.
  EXPECT_EQ(health.problem(0, false), "Micro débranché ou indisponible.");
  EXPECT_EQ(input_error_text(audio::StreamError::backend("Connection terminated")),
            "Erreur du flux micro : A backend-specific error has occurred: Connection terminated");
}

class BuildInputStream : public nuvela::testing::FakeHostTest {
 protected:
  // Opens the device just added, relying on the host listing it last. Each call makes a new ring
  // and replaces the consumer, while health and metrics are shared by all builds within a test.
  Result<InputStream> build(audio::FakeDeviceSetup setup, std::optional<uint16_t> channel = std::nullopt) {
    host->add(std::move(setup));
    auto [p, c] = RingBuffer<float>::create(4800);
    consumer = std::make_unique<RingConsumer<float>>(std::move(c));
    return build_input_stream(host->devices().value().back(), std::move(p), metrics, health, channel);
  }

  std::shared_ptr<Health> health = std::make_shared<Health>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::unique_ptr<RingConsumer<float>> consumer;
};

TEST_F(BuildInputStream, BuildsPausedForTheDeviceFormatAndReleasesEverythingOnDrop) {
  test::LogCapture log;
  Result<InputStream> s = build(audio::FakeDeviceSetup::input("Mic", {4, 44100, std::nullopt, SampleFormat::I32}));
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(s->config, (audio::StreamConfig{4, 44100}));
  EXPECT_EQ(log.count("Input device config"), 1u);
  ASSERT_EQ(log.count("Building input stream"), 1u);
  EXPECT_NE(log.matching("Building input stream")[0].find("Single(0)"), std::string::npos);

  // The test's own reference keeps the fake stream alive after its owner is reset, so it can still
  // be driven at the end.
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  EXPECT_EQ(fake->format(), SampleFormat::I32);
  std::vector<int32_t> frame = {1 << 30, 0, 0, 0};
  EXPECT_FALSE(fake->drive_input<int32_t>(frame));  // not playing yet
  ASSERT_TRUE(s->stream->play().ok());
  EXPECT_TRUE(fake->drive_input<int32_t>(frame));
  // Four channels with no request means channel 0, and 2^30 / 2^31 = 0.5.
  EXPECT_EQ(consumer->pop(), 0.5f);
  EXPECT_TRUE(fake->fail(audio::StreamError::device_not_available()));
  EXPECT_EQ(health->problem(0, false), "Micro débranché ou indisponible.");

  // Read before the reset, and compared with "less than" so the test does not depend on how many
  // references the callbacks hold.
  const long before = health.use_count();
  s->stream.reset();
  EXPECT_LT(health.use_count(), before);  // the callbacks' references are gone
  EXPECT_FALSE(fake->drive_input<int32_t>(frame));
}

TEST_F(BuildInputStream, RefusedFormatsAndFailures) {
  const auto with_format = [](SampleFormat f) {
    return audio::FakeDeviceSetup::input("Mic", {2, 48000, std::nullopt, f});
  };
  // A playback-only device and one reporting 0 Hz both fail at the configuration query, before the
  // sample format matters.
  std::vector<test::RefusedBuild> cases = {
      {"F64", with_format(SampleFormat::F64), "Format d'entrée non pris en charge : F64", true},
      {"U8", with_format(SampleFormat::U8), "Format d'entrée non pris en charge : U8", true},
      {"I8", with_format(SampleFormat::I8), "Format d'entrée non pris en charge : I8", true},
      {"I64", with_format(SampleFormat::I64), "Format d'entrée non pris en charge : I64", true},
      {"U32", with_format(SampleFormat::U32), "Format d'entrée non pris en charge : U32", true},
      {"U64", with_format(SampleFormat::U64), "Format d'entrée non pris en charge : U64", true},
      {"no configuration", audio::FakeDeviceSetup::output("Speakers"), "Failed to query default input config", false},
      {"0 Hz", audio::FakeDeviceSetup::input("Mic", {2, 0, std::nullopt, SampleFormat::F32}),
       "Failed to query default input config", false},
  };
  // F32 is not among the refused formats, so here the failure comes from the host when the stream
  // is built.
  audio::FakeDeviceSetup refusing = with_format(SampleFormat::F32);
  refusing.refuse_build = true;
  cases.push_back({"layer refuses", refusing, "Failed to build input stream", true});
  test::expect_refused(cases, [&](audio::FakeDeviceSetup d) { return build(std::move(d)); }, health,
                       "Building input stream", *host);
}

}  // namespace
}  // namespace nuvela::capture
