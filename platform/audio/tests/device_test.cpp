/*
 * Checks the sample format table, the instant arithmetic and the error texts as plain values, then
 * runs streams on a fake device layer without a sound server. The fake tests build a stream
 * through the device interface and take hold of its other end through the host. One hands over
 * buffers by hand, the other lets a pacer drive capture and playback. Both finish by dropping the
 * stream and checking that the capture callback stays quiet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/fake_host.h"

namespace nuvela::audio {
namespace {

// The row index is cast to the enum, so the rows must follow the enumerator values from 0 without
// a gap.
TEST(SampleFormat, NamesAndSizesInOrder) {
  const std::vector<std::pair<const char*, size_t>> expected = {
      {"I8", 1}, {"I16", 2}, {"I32", 4}, {"I64", 8}, {"U8", 1},
      {"U16", 2}, {"U32", 4}, {"U64", 8}, {"F32", 4}, {"F64", 8}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sample_format_name(SampleFormat(i)), expected[i].first);
    EXPECT_EQ(sample_format_size(SampleFormat(i)), expected[i].second);
  }
}

TEST(StreamInstant, NanosBetween) {
  struct Case {
    StreamInstant from, to;
    std::optional<uint64_t> nanos;
  };
  // The last row is the longest span that fits: 18,446,744,073 s times 10^9 plus 709,551,615 ns is
  // exactly 2^64 - 1.
  const Case cases[] = {
      {{5, 0}, {5, 0}, 0},
      {{5, 999'999'999}, {6, 1}, 2},                 // borrows a second
      {{5, 10}, {5, 9}, std::nullopt},               // later "from"
      {{6, 0}, {5, 999'999'999}, std::nullopt},      // seconds compared first
      {{INT64_MIN, 0}, {INT64_MAX, 0}, std::nullopt},  // does not fit 64 bits
      {{0, 0}, {18'446'744'073, 709'551'615}, UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(nanos_between(c.from, c.to), c.nanos) << c.from.secs << " " << c.to.secs;
}

TEST(StreamError, DisplayTexts) {
  EXPECT_EQ(StreamError::device_not_available().text(), "device not available");
  EXPECT_EQ(StreamError::backend("Connection terminated").text(),
            "A backend-specific error has occurred: Connection terminated");
}

TEST(FakeHost, StreamsRunOnlyWhilePlayingAndNeverAfterDrop) {
  FakeHost host;
  host.add(FakeDeviceSetup::input("Mic", {2, 48000, std::nullopt, SampleFormat::I16}));
  Result<std::vector<Device>> devices = host.input_devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);

  std::vector<size_t> sizes;
  std::vector<InputCallbackInfo> infos;
  Result<StreamPtr> stream = (*devices)[0].build_input_stream<int16_t>(
      {2, 48000},
      [&](std::span<const int16_t> s, const InputCallbackInfo& info) {
        // The test reads both vectors without a lock, which relies on the callback having finished
        // when drive_input returns.
        sizes.push_back(s.size());
        infos.push_back(info);
      },
      [](const StreamError&) {});
  ASSERT_TRUE(stream.ok());
  // Shared ownership keeps the fake end alive, so it can still be questioned after the stream is
  // dropped.
  std::shared_ptr<FakeStream> fake = host.last_stream();
  EXPECT_EQ(fake->format(), SampleFormat::I16);

  // 960 samples are 480 frames of two channels; the callback's span counts samples.
  std::vector<int16_t> buffer(960);
  EXPECT_FALSE(fake->drive_input<int16_t>(buffer));  // built paused
  ASSERT_TRUE(stream.value()->play().ok());
  fake->set_latency_us(3000);
  EXPECT_TRUE(fake->drive_input<int16_t>(buffer));
  EXPECT_TRUE(fake->drive_input<int16_t>(buffer));
  ASSERT_EQ(sizes, (std::vector<size_t>{960, 960}));
  // 480 frames at 48 kHz move the simulated clock on by 10 ms; capture lies 3 ms before.
  EXPECT_EQ(nanos_between(infos[0].callback, infos[1].callback), 10'000'000u);
  EXPECT_EQ(nanos_between(infos[1].capture, infos[1].callback), 3'000'000u);

  stream.value().reset();
  EXPECT_TRUE(fake->dropped());
  EXPECT_FALSE(fake->drive_input<int16_t>(buffer));
  EXPECT_FALSE(fake->fail(StreamError::device_not_available()));
  EXPECT_EQ(sizes.size(), 2u);
}

TEST(FakeHost, PacerDrivesTheCallbacksUntilTheDrop) {
  FakeHost host;
  host.add(FakeDeviceSetup::input("Mic"));
  host.add(FakeDeviceSetup::output("Speakers"));
  std::vector<Device> devices = host.devices().value();
  // Atomic because the pacers run the callbacks while the test thread reads the results.
  std::atomic<int> captured{0};
  std::atomic<float> last{0.0f};
  Result<StreamPtr> in = devices[0].build_input_stream<float>(
      {1, 48000},
      [&](std::span<const float> s, const InputCallbackInfo&) {
        last = s.back();
        ++captured;
      },
      nullptr);
  Result<StreamPtr> out = devices[1].build_output_stream<float>(
      {2, 48000}, [](std::span<float> s, const OutputCallbackInfo&) { std::fill(s.begin(), s.end(), 0.25f); },
      nullptr);
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(in.value()->play().ok() && out.value()->play().ok());
  std::atomic<int> played{0};
  std::atomic<bool> all_quarter{true};
  // A device clock 10 times as fast as real time: 1 ms between 10 ms periods.
  host.streams()[0]->start_pacer(480, 10.0, [](void* data, size_t bytes) {
    std::fill_n(static_cast<float*>(data), bytes / sizeof(float), 0.5f);
  });
  // The host lists streams in build order, so 1 is playback. Here the hook sees what the callback
  // wrote, 480 * 2 floats or 3840 bytes, whereas the capture hook supplies the data.
  host.streams()[1]->start_pacer(480, 10.0, [&](void* data, size_t bytes) {
    const float* f = static_cast<const float*>(data);
    for (size_t i = 0; i < bytes / sizeof(float); ++i)
      if (f[i] != 0.25f) all_quarter = false;
    ++played;
  });
  // Gives up after 2000 sleeps of at least 1 ms, but normally leaves after about five periods.
  for (int i = 0; i < 2000 && (captured < 5 || played < 5); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An ASSERT here could return with the pacers running and destroy played and all_quarter before
  // the streams, which were declared earlier.
  EXPECT_GE(captured.load(), 5);
  EXPECT_GE(played.load(), 5);
  EXPECT_EQ(last.load(), 0.5f);
  EXPECT_TRUE(all_quarter.load());

  in.value().reset();
  out.value().reset();
  const int c = captured.load();
  // About ten periods at the pacer's speed, enough for one still running to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(captured.load(), c);
}

}  // namespace
}  // namespace nuvela::audio
