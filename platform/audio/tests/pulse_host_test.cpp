#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::audio {
namespace {

using namespace std::chrono_literals;
using nuvela::testing::LoadedModule;

class PulseHostTest : public nuvela::testing::SoundServerTest {
 protected:
  std::optional<Device> find(const std::string& name) {
    Result<std::vector<Device>> all = host.devices();
    if (!all) return std::nullopt;
    for (Device& d : all.value())
      if (d.name().ok() && d.name().value() == name) return d;
    return std::nullopt;
  }

  // Waits up to `limit` for `done`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  PulseHost host;
};

std::vector<std::string> names(const Result<std::vector<Device>>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices.value()) out.push_back(d.name().ok() ? d.name().value() : "<unreadable>");
  return out;
}

TEST_F(PulseHostTest, ListsSinksAndSourcesWithoutMonitors) {
  Result<std::vector<Device>> all = host.devices();
  ASSERT_TRUE(all.ok()) << all.error().chain();
  EXPECT_EQ(names(all), (std::vector<std::string>{"CABLE Input", "CABLE-B Input", "Speakers", "Virtual Mic Feed",
                                                  "CABLE Output", "CABLE-B Output", "Test Microphone"}));
  EXPECT_EQ(names(host.output_devices()),
            (std::vector<std::string>{"CABLE Input", "CABLE-B Input", "Speakers", "Virtual Mic Feed"}));
  EXPECT_EQ(names(host.input_devices()),
            (std::vector<std::string>{"CABLE Output", "CABLE-B Output", "Test Microphone"}));

  std::optional<Device> mic = host.default_input_device();
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(mic->name().value(), "Test Microphone");
  EXPECT_EQ(mic->default_input_config().value(), (DeviceConfig{1, 48000, std::nullopt, SampleFormat::F32}));
  EXPECT_FALSE(mic->default_output_config().ok());

  std::optional<Device> speakers = host.default_output_device();
  ASSERT_TRUE(speakers.has_value());
  EXPECT_EQ(speakers->name().value(), "Speakers");
  EXPECT_EQ(speakers->default_output_config().value(), (DeviceConfig{2, 48000, std::nullopt, SampleFormat::F32}));
  EXPECT_FALSE(speakers->default_input_config().ok());
}

TEST_F(PulseHostTest, StreamIsBuiltPausedCallsWithWholePeriodsAndStopsOnDrop) {
  for (const char* device : {"Test Microphone", "CABLE Input"}) {
    SCOPED_TRACE(device);
    std::optional<Device> d = find(device);
    ASSERT_TRUE(d.has_value());
    const bool output = std::string(device) == "CABLE Input";
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<size_t> frames;
    auto note = [&](size_t samples, uint16_t channels) {
      std::lock_guard lock(m);
      frames.push_back(samples / channels);
      ++calls;
    };
    Result<StreamPtr> s = output
        ? d->build_output_stream<float>({2, 48000}, [&](std::span<float> b, const OutputCallbackInfo&) {
            std::fill(b.begin(), b.end(), 0.0f);
            note(b.size(), 2);
          }, nullptr)
        : d->build_input_stream<float>({1, 48000}, [&](std::span<const float> b, const InputCallbackInfo&) {
            note(b.size(), 1);
          }, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), 0) << "a paused stream ran its callback";

    ASSERT_TRUE(s.value()->play().ok());
    ASSERT_TRUE(eventually([&] { return calls.load() >= 30; }));
    s.value().reset();
    const int at_drop = calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), at_drop) << "a callback ran after the drop";

    std::lock_guard lock(m);
    std::vector<size_t> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    // Every callback one whole period, 5 ms for playback and 10 ms for capture: the engine's
    // fill target follows the playback callback's size, so that size must hold still.
    const size_t period = output ? 240 : 480;
    EXPECT_EQ(sorted.front(), period);
    EXPECT_EQ(sorted.back(), period);
  }
}

// The test microphone's server sends its audio in pieces of 2.5 ms. The capture stream waits for
// them together instead of one by one, and must still hand on each period as soon as its last
// piece is in, as it would one piece at a time: its first frame is then at most about 10 ms old.
TEST_F(PulseHostTest, CapturePeriodsAreHandedOnAsSoonAsTheyAreComplete) {
  std::optional<Device> mic = find("Test Microphone");
  ASSERT_TRUE(mic.has_value());
  std::mutex m;
  std::vector<double> ages_ms;
  Result<StreamPtr> s =
      mic->build_input_stream<float>({1, 48000}, [&](std::span<const float>, const InputCallbackInfo& info) {
        const double age = double(nanos_between(info.capture, info.callback).value_or(0)) / 1e6;
        std::lock_guard lock(m);
        ages_ms.push_back(age);
      }, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  ASSERT_TRUE(s.value()->play().ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return ages_ms.size() >= 150;
  }));
  s.value().reset();
  std::vector<double> steady(ages_ms.begin() + 50, ages_ms.end());  // past the start
  std::sort(steady.begin(), steady.end());
  const double median = steady[steady.size() / 2];
  // Taken 3 ms late, the median is about 15 ms.
  EXPECT_LT(median, 12.0);
}

TEST_F(PulseHostTest, DropWaitsForARunningCallback) {
  std::optional<Device> d = find("Test Microphone");
  ASSERT_TRUE(d.has_value());
  std::atomic<bool> inside{false};
  std::atomic<bool> entered{false};
  Result<StreamPtr> s = d->build_input_stream<float>(
      {1, 48000},
      [&](std::span<const float>, const InputCallbackInfo&) {
        inside = true;
        entered = true;
        std::this_thread::sleep_for(30ms);
        inside = false;
      },
      nullptr);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.value()->play().ok());
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::this_thread::sleep_for(10ms);  // most likely inside a callback now
  s.value().reset();
  EXPECT_FALSE(inside.load());
}

TEST_F(PulseHostTest, VanishedDeviceFailsTheStreamAsNotAvailable) {
  LoadedModule sink(
      "module-null-sink sink_name=VanishingSink rate=48000 channels=2 format=float32le "
      "sink_properties=device.description=Vanishing");
  ASSERT_TRUE(sink.ok()) << sink.index();
  LoadedModule source("module-remap-source master=VanishingSink.monitor source_name=VanishingSource "
                      "source_properties=device.description=VanishingMic");
  ASSERT_TRUE(source.ok()) << source.index();

  std::optional<Device> out = find("Vanishing");
  std::optional<Device> in = find("VanishingMic");
  ASSERT_TRUE(out && in);
  std::mutex m;
  std::vector<std::string> errors;
  auto on_error = [&](const StreamError& e) {
    std::lock_guard lock(m);
    errors.push_back(e.text());
  };
  Result<StreamPtr> play = out->build_output_stream<float>(
      {2, 48000}, [](std::span<float> b, const OutputCallbackInfo&) { std::fill(b.begin(), b.end(), 0.1f); },
      on_error);
  Result<StreamPtr> rec = in->build_input_stream<float>(
      {2, 48000}, [](std::span<const float>, const InputCallbackInfo&) {}, on_error);
  ASSERT_TRUE(play.ok() && rec.ok());
  ASSERT_TRUE(play.value()->play().ok());
  ASSERT_TRUE(rec.value()->play().ok());
  std::this_thread::sleep_for(100ms);

  source.unload();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return errors.size() == 1; }));
  sink.unload();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return errors.size() == 2; }));
  std::lock_guard lock(m);
  EXPECT_EQ(errors, (std::vector<std::string>{"device not available", "device not available"}));
}

TEST_F(PulseHostTest, APlaybackStallLosesAudioButAddsNoLatency) {
  // One playback callback stalls for 80 ms, long enough for the server to run dry. The server
  // must keep its clock: it goes on taking audio at 48 kHz of real time, and what came too late
  // is lost. Were it to wait for its buffer to refill instead, it would take the length
  // of the gap less, and a producer on another clock would find that much more latency queued.
  std::optional<Device> d = find("CABLE Input");
  ASSERT_TRUE(d.has_value());
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stall{false};
  Result<StreamPtr> s = d->build_output_stream<float>(
      {2, 48000},
      [&](std::span<float> b, const OutputCallbackInfo&) {
        if (stall.exchange(false)) std::this_thread::sleep_for(80ms);
        std::fill(b.begin(), b.end(), 0.0f);
        taken += b.size() / 2;
      },
      nullptr);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.value()->play().ok());
  std::this_thread::sleep_for(500ms);

  const auto start = std::chrono::steady_clock::now();
  const uint64_t taken_at_start = taken.load();
  std::this_thread::sleep_for(300ms);
  stall = true;
  std::this_thread::sleep_for(700ms);
  const uint64_t frames = taken.load() - taken_at_start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.value().reset();

  // Within 30 ms of real time: the callbacks come in 5 ms steps and a loaded machine delays
  // some; the pre-buffering server falls about 70 ms behind here.
  EXPECT_NEAR(double(frames), seconds * 48000.0, 1440.0);
}

TEST_F(PulseHostTest, SignedAndUnsignedSixteenBitSamplesCrossTheServer) {
  // Played as signed 16-bit into the microphone's feed, captured as unsigned 16-bit: every value
  // comes back with its top bit flipped.
  std::optional<Device> feed = find("Virtual Mic Feed");
  std::optional<Device> mic = find("Test Microphone");
  ASSERT_TRUE(feed && mic);
  std::atomic<int16_t> next{-20000};
  Result<StreamPtr> play = feed->build_output_stream<int16_t>(
      {1, 48000},
      [&](std::span<int16_t> b, const OutputCallbackInfo&) {
        for (int16_t& v : b) {
          int16_t x = next.load();
          v = x;
          next = int16_t(x + 7 > 20000 ? -20000 : x + 7);
        }
      },
      nullptr);
  std::mutex m;
  std::vector<uint16_t> got;
  Result<StreamPtr> rec = mic->build_input_stream<uint16_t>(
      {1, 48000},
      [&](std::span<const uint16_t> b, const InputCallbackInfo&) {
        std::lock_guard lock(m);
        got.insert(got.end(), b.begin(), b.end());
      },
      nullptr);
  ASSERT_TRUE(play.ok() && rec.ok());
  ASSERT_TRUE(rec.value()->play().ok());
  ASSERT_TRUE(play.value()->play().ok());
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return got.size() > 24000; }));
  play.value().reset();
  rec.value().reset();

  // Every value that arrived, read back as signed, is one the feed played: on the ramp's
  // lattice of steps of 7 from -20000 (gaps under load only leave silence, 32768, behind).
  size_t heard = 0;
  size_t on_ramp = 0;
  for (uint16_t u : got) {
    if (u == 32768) continue;
    ++heard;
    int v = int(u) - 32768;
    if (v >= -20000 && v <= 20000 && (v + 20000) % 7 == 0) ++on_ramp;
  }
  EXPECT_GT(heard, 12000u);
  EXPECT_EQ(on_ramp, heard);
}

}  // namespace
}  // namespace nuvela::audio
