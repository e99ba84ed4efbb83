/*
 * Checks the way from pipeline samples to the output device, from converting one sample to
 * building a whole stream on a fake host. The filler takes mono samples from a ring and repeats
 * each on all channels of a frame; it plays silence until enough samples are waiting, and again
 * after it has run short. Frame counts, latency and stream errors end up in the shared health
 * record, underruns in the metrics. A built stream stays paused until it is told to play.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/src/output.h"
#include "engine/tests/log_capture.h"
#include "engine/tests/refused_builds.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela::output {
namespace {

using audio::OutputCallbackInfo;
using audio::SampleFormat;

TEST(OutputConversion, FormatTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    int16_t i16;
    int32_t i32;
    uint16_t u16;
  };
  // Values are scaled by 32768 or 2^31, clamped, and cut toward zero: 0.99999 * 32768 = 32767.67
  // gives 32767. In each row the U16 value is the I16 value plus 32768, which is why -0.00001
  // gives 32768 and not 32767. NaN becomes silence, as C++ leaves its conversion to an integer
  // undefined.
  const Case cases[] = {
      {0.0f, 0, 0, 32768},
      {0.5f, 16384, 1 << 30, 49152},
      {1.0f, 32767, std::numeric_limits<int32_t>::max(), 65535},
      {-1.0f, -32768, std::numeric_limits<int32_t>::min(), 0},
      {2.0f, 32767, std::numeric_limits<int32_t>::max(), 65535},
      {-2.0f, -32768, std::numeric_limits<int32_t>::min(), 0},
      {0.99999f, 32767, 2147462144, 65535},
      {-0.00001f, 0, -21474, 32768},  // truncated toward zero
      {nan, 0, 0, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sample_from_f32<int16_t>(c.x), c.i16);
    EXPECT_EQ(sample_from_f32<int32_t>(c.x), c.i32);
    EXPECT_EQ(sample_from_f32<uint16_t>(c.x), c.u16);
  }
  EXPECT_EQ(sample_from_f32<float>(1.5f), 1.5f);  // unclamped
  // Unsigned samples swing around the middle of their range, so silence is 32768; a 0 would be the
  // lowest peak.
  EXPECT_EQ(silence<uint16_t>(), 32768);
  EXPECT_EQ(silence<float>(), 0.0f);
}

// A filler on a ring the test feeds.
template <typename T>
struct FillRig {
  FillRig(uint16_t channels, uint32_t rate) {
    // The test keeps the writing end and the filler owns the reading end, so a test decides
    // exactly how many samples are waiting at each call.
    auto [p, c] = RingBuffer<float>::create(48000);
    producer = std::make_unique<RingProducer<float>>(std::move(p));
    filler = std::make_unique<OutputFiller<T>>(health, std::move(c), metrics, channels, rate);
  }
  // The default times put playback 5 ms after the callback.
  std::vector<T> call(size_t samples, OutputCallbackInfo info = {{2, 0}, {2, 5'000'000}}) {
    // Starts from 7, so a sample the filler fails to write shows up as 7 and cannot pass for
    // silence.
    std::vector<T> buffer(samples, T(7));
    (*filler)(buffer, info);
    return buffer;
  }
  std::shared_ptr<Health> health = std::make_shared<Health>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::unique_ptr<RingProducer<float>> producer;
  std::unique_ptr<OutputFiller<T>> filler;
};

TEST(OutputFiller, PrimesPlaysAndUnderruns) {
  // 48 kHz, 480-frame calls: priming needs 480 + 960 samples.
  FillRig<float> rig(1, 48000);
  for (size_t i = 0; i < 1439; ++i) ASSERT_TRUE(rig.producer->push(0.25f));
  std::vector<float> out = rig.call(480);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));  // one short of priming: silence, ring untouched
  EXPECT_EQ(rig.metrics->output_underruns.load(), 0u);
  ASSERT_TRUE(rig.producer->push(0.5f));           // 1440 now
  out = rig.call(480);
  EXPECT_EQ(out, std::vector<float>(480, 0.25f));  // plays one call's worth, leaves the rest
  EXPECT_TRUE(rig.filler->primed());
  // Only 960 samples are left, fewer than the 1440 needed for priming. That threshold counts only
  // until the filler is primed.
  out = rig.call(480);
  EXPECT_EQ(out, std::vector<float>(480, 0.25f));
  // 480 left (479 × 0.25 then 0.5): a primed call plays whatever is there.
  out = rig.call(480);
  EXPECT_EQ(out.back(), 0.5f);
  // Emptying the ring exactly is not an underrun. The filler stays primed, which the next step
  // relies on.
  EXPECT_EQ(rig.metrics->output_underruns.load(), 0u);

  // 479 available once primed: 479 frames then one of silence, one underrun, unprimed.
  for (size_t i = 0; i < 479; ++i) ASSERT_TRUE(rig.producer->push(0.75f));
  out = rig.call(480);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.75f), 479);
  EXPECT_EQ(out.back(), 0.0f);
  EXPECT_EQ(rig.metrics->output_underruns.load(), 1u);
  EXPECT_FALSE(rig.filler->primed());
  // Until 1440 samples are back: silence, nothing counted, ring untouched.
  for (size_t i = 0; i < 1000; ++i) ASSERT_TRUE(rig.producer->push(0.125f));
  EXPECT_EQ(rig.call(480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(rig.call(480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(rig.metrics->output_underruns.load(), 1u);
  // 1000 + 440 reaches the 1440 needed only because the two silent calls took nothing from the
  // ring.
  for (size_t i = 0; i < 440; ++i) ASSERT_TRUE(rig.producer->push(0.125f));
  EXPECT_EQ(rig.call(480), std::vector<float>(480, 0.125f));
}

TEST(OutputFiller, WritesEveryChannelInTheDeviceFormat) {
  FillRig<int16_t> i16(2, 48000);
  for (float x : {0.5f, 1.0f, -1.0f, 2.0f}) ASSERT_TRUE(i16.producer->push(x));
  // These zeros only bring the ring to the priming level; the four samples under test come out
  // first.
  for (size_t i = 0; i < 960; ++i) ASSERT_TRUE(i16.producer->push(0.0f));
  std::vector<int16_t> out = i16.call(8);  // 4 frames: needs 4 + 960
  EXPECT_EQ(out, (std::vector<int16_t>{16384, 16384, 32767, 32767, -32768, -32768, 32767, 32767}));

  // U16: silence is 32768 while unprimed and in the frames an underrun cannot fill.
  FillRig<uint16_t> u16(2, 48000);
  EXPECT_EQ(u16.call(6), std::vector<uint16_t>(6, 32768));
  // 963 is one call's 3 frames plus the 960 samples of priming, so the first call plays and leaves
  // 960.
  for (size_t i = 0; i < 963; ++i) ASSERT_TRUE(u16.producer->push(0.5f));
  EXPECT_EQ(u16.call(6), std::vector<uint16_t>(6, 49152));
  // Each call takes 3 samples, one per frame, so 320 calls use up the remaining 960 and the call
  // after them finds nothing.
  for (int k = 0; k < 320; ++k) u16.call(6);  // drains to 0
  EXPECT_EQ(u16.call(6), std::vector<uint16_t>(6, 32768));

  // 7 samples on 2 channels: 3 frames, the 7th sample silence.
  FillRig<float> odd(2, 48000);
  for (size_t i = 0; i < 963; ++i) ASSERT_TRUE(odd.producer->push(1.5f));
  EXPECT_EQ(odd.call(7), (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 0.0f}));
  // Only whole frames are counted, so the odd seventh sample adds nothing.
  EXPECT_EQ(odd.health->output_frames.load(), 3u);
}

TEST(OutputFiller, StampsHealth) {
  // The prefill is 20 ms of samples, as at 48 kHz: 44100 * 0.02 = 882.
  FillRig<float> rig(2, 44100);  // prefill 882
  rig.call(960, {{3, 999'000'000}, {4, 2'000'000}});
  // The ring is empty, yet 960 / 2 = 480 frames are counted: silence given to the device counts as
  // output too.
  EXPECT_EQ(rig.health->output_frames.load(), 480u);
  // From 3.999 s to 4.002 s is 3 ms, stored as 3000 µs.
  EXPECT_EQ(rig.health->output_latency_us.load(), 3000u);
  rig.call(960, {{4, 0}, {3, 0}});  // playback before the callback: kept
  EXPECT_EQ(rig.health->output_latency_us.load(), 3000u);
  const uint64_t us = rig.health->last_output_us.load();
  // Both stamps stand for the same moment, in microseconds and in whole milliseconds.
  EXPECT_EQ(rig.health->last_output_ms.load(), us / 1000);
  EXPECT_LE(us, rig.health->elapsed_us());
}

TEST(OutputError, FrenchTextsIntoHealthFirstKept) {
  Health health;
  on_output_error(health, audio::StreamError::device_not_available());
  on_output_error(health, audio::StreamError::backend("Connection terminated"));
  // The first error stays, so a later one that follows from it cannot hide the cause.
  EXPECT_EQ(health.problem(0, false), "Micro virtuel indisponible (sortie audio perdue).");
  EXPECT_EQ(output_error_text(audio::StreamError::backend("Connection terminated")),
            "Erreur du flux de sortie : A backend-specific error has occurred: Connection terminated");
}

class BuildOutputStream : public nuvela::testing::FakeHostTest {
 protected:
  Result<OutputStream> build(audio::FakeDeviceSetup setup) {
    host->add(std::move(setup));
    auto [p, c] = RingBuffer<float>::create(4800);
    producer = std::make_unique<RingProducer<float>>(std::move(p));
    // Takes the last device in the list, the one just added, so a test can build several times on
    // the same host.
    return build_output_stream(host->devices().value().back(), std::move(c), metrics, health);
  }

  std::shared_ptr<Health> health = std::make_shared<Health>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::unique_ptr<RingProducer<float>> producer;
};

TEST_F(BuildOutputStream, BuildsPausedForTheDeviceFormat) {
  test::LogCapture log;
  Result<OutputStream> s = build(audio::FakeDeviceSetup::output("CABLE Input", {2, 44100, std::nullopt, SampleFormat::I16}));
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(s->config, (audio::StreamConfig{2, 44100}));
  EXPECT_EQ(log.count("Output device config"), 1u);
  EXPECT_EQ(log.count("Building output stream"), 1u);
  std::shared_ptr<audio::FakeStream> fake = host->last_stream();
  EXPECT_EQ(fake->format(), SampleFormat::I16);
  std::vector<int16_t> buffer(960, 1);
  // Nothing is driven before play, so the device cannot draw on the stream while it is paused.
  EXPECT_FALSE(fake->drive_output<int16_t>(buffer));
  ASSERT_TRUE(s->stream->play().ok());
  EXPECT_TRUE(fake->drive_output<int16_t>(buffer));
  EXPECT_EQ(buffer, std::vector<int16_t>(960, 0));  // unprimed: silence
  // The failure travels through the error callback of the stream into the health record that was
  // given to the build.
  EXPECT_TRUE(fake->fail(audio::StreamError::device_not_available()));
  EXPECT_EQ(health->problem(0, false), "Micro virtuel indisponible (sortie audio perdue).");
  s->stream.reset();
  // The test still holds the fake stream, so it can see that dropping the engine's handle ends the
  // callbacks.
  EXPECT_FALSE(fake->drive_output<int16_t>(buffer));
}

TEST_F(BuildOutputStream, ProgramOutputFallsBackWhenItsQueryFails) {
  // Has neither an input nor an output configuration, so its query fails. This device then gets 2
  // channels at 48000 Hz in F32, whereas the device without an output configuration in the next
  // test is refused.
  audio::FakeDeviceSetup driver{"NUVELA Output", std::nullopt, std::nullopt};
  Result<OutputStream> s = build(driver);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(s->config, (audio::StreamConfig{2, 48000}));
  EXPECT_EQ(host->last_stream()->format(), SampleFormat::F32);
}

TEST_F(BuildOutputStream, RefusedFormatsAndFailures) {
  const auto with_format = [](SampleFormat f) {
    return audio::FakeDeviceSetup::output("Speakers", {2, 48000, std::nullopt, f});
  };
  std::vector<test::RefusedBuild> cases;
  // The formats for which the build has no conversion. The message names the format, so each one
  // is checked with its own text.
  for (SampleFormat f : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32, SampleFormat::U64,
                         SampleFormat::F64})
    cases.push_back({"refused format", with_format(f),
                     "Format de sortie non pris en charge : " + std::string(audio::sample_format_name(f)), true});
  cases.push_back({"no configuration", audio::FakeDeviceSetup::input("Mic"), "Failed to query default output config", false});
  // A configuration with 0 channels is answered with the same message as a failed query.
  cases.push_back({"0 channels", audio::FakeDeviceSetup::output("Speakers", {0, 48000, std::nullopt, SampleFormat::F32}),
                   "Failed to query default output config", false});
  // F32 is a format the build accepts, so the refusal can only come from the audio layer.
  audio::FakeDeviceSetup refusing = with_format(SampleFormat::F32);
  refusing.refuse_build = true;
  cases.push_back({"layer refuses", refusing, "Failed to build output stream", true});
  test::expect_refused(cases, [&](audio::FakeDeviceSetup d) { return build(std::move(d)); }, health,
                       "Building output stream", *host);
}

}  // namespace
}  // namespace nuvela::output
