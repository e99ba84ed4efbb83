// The engine on the test sound server: a signal played into the test microphone's feed travels
// through the send pipeline to "CABLE Input", and is recorded from the cable's capture side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/src/lib.h"
#include "engine/tests/signal_windows.h"
#include "engine/tests/sound_streams.h"
#include "platform/audio/tests/signal_match.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela {
namespace {

using namespace std::chrono_literals;
using test::Feed;
using test::Recorder;
using test::find_device;
using test::kRate;

// Runs a whole AudioEngine on the devices of the test sound server and checks the audio it
// carries, its metrics and health records, and the errors it returns. Tests that carry audio start
// the engine first, then play a Feed into a device whose other end the engine captures, and use
// eventually to wait for state that other threads update. The first test also records the cable,
// stops all streams and only then compares the recording with the signal window by window. The
// others cover switching devices, losing one, and running the send and receive pipelines together.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is evaluated at least once and succeeds even
  // if the limit has already passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class EngineOnSoundServer : public testing::SoundServerTest {};

TEST_F(EngineOnSoundServer, WithProcessingOffTheMicrophoneArrivesOnTheCableUnchanged) {
  AudioEngine engine(EngineConfig{.enabled = false});
  ASSERT_TRUE(engine.start().ok());
  EXPECT_EQ(engine.input_device_name(), "Test Microphone");
  // The feed, the engine's output and the recorder all run at 48 kHz, so a position in the
  // recording is the position in the signal plus a nearly constant offset.
  EXPECT_EQ(engine.metrics()->output_sample_rate.load(), kRate);

  std::optional<audio::Device> feed_device = find_device("Virtual Mic Feed");
  std::optional<audio::Device> cable_capture = find_device("CABLE Output");
  ASSERT_TRUE(feed_device && cable_capture);
  const std::vector<float> signal = test::band_limited_signal(4 * kRate);
  Recorder recorder(*cable_capture);
  Feed feed(*feed_device, signal, kRate / 4);  // a quarter second of priming first
  // The recorder runs before the feed, so the start of the signal cannot be missed.
  ASSERT_TRUE(recorder.play());
  ASSERT_TRUE(feed.play());
  // done() turns true once more than 12000 + 192000 samples have been handed to the device, which
  // is earlier than the moment the last of them is heard.
  ASSERT_TRUE(eventually([&] { return feed.done(); }, 10s));
  std::this_thread::sleep_for(300ms);  // the tail through the pipeline
  // The estimate, the counters and the health values are read before anything is stopped, so they
  // describe the running streams and not the shutdown.
  const uint64_t estimate_us = engine.metrics()->estimated_latency_us.load();
  const MetricsValues counters = engine.metrics()->snapshot();
  const Health& h = *engine.health();
  std::printf("device side: capture latency %.1f ms in %llu-frame calls, playback latency %.1f ms in %llu-frame calls\n",
              double(h.input_latency_us.load()) / 1000.0, (unsigned long long)h.input_frames.load(),
              double(h.output_latency_us.load()) / 1000.0, (unsigned long long)h.output_frames.load());
  feed.stop();
  // samples() and captured_at() take no lock, so the recorder's stream has to be gone before they
  // are used below.
  recorder.stop();
  engine.stop();

  const std::vector<float>& got = recorder.samples();
  const std::optional<size_t> delay = testing::find_delay(signal, got);
  ASSERT_TRUE(delay.has_value()) << "the signal was not found on the cable";
  const test::TrackedWindows t = test::track_windows(signal, got, *delay);
  // End-to-end latency: when each window was heard at the microphone against when it was
  // captured from the cable.
  std::vector<double> latencies_ms;
  for (const auto& [start, at] : t.found) {
    // The two indexes count different things: start is a position in the signal, at a position in
    // the recording. heard_at adds the feed's lead itself, so the window at signal sample 960 is
    // looked up as fed sample 12960. Both results are nanoseconds on the stream clock, and either
    // is empty if no callback mark lies at or before the sample.
    std::optional<int64_t> heard = feed.heard_at(start), captured = recorder.captured_at(at);
    if (heard && captured) latencies_ms.push_back(double(*captured - *heard) / 1e6);
  }
  // Four seconds are 192000 / 480 = 400 windows, so at most nine may fall beyond the end of the
  // recording.
  EXPECT_GT(t.windows, 390u);
  // With all 400 windows inside the recording, 320 must be found at the right level.
  EXPECT_GE(double(t.unchanged), 0.8 * double(t.windows))
      << t.unchanged << " of " << t.windows << " windows arrived unchanged";
  // This has to be an ASSERT: the median, front and back below need a list that is not empty.
  ASSERT_GT(latencies_ms.size(), 200u);
  // Sorting puts the minimum first, the maximum last and the median in the middle; for an even
  // count the upper of the two middle values is taken.
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf("end-to-end latency, test microphone to the cable's capture side: median %.1f ms, "
              "min %.1f ms, max %.1f ms over %zu windows; engine estimate %.1f ms; underruns %llu, "
              "overruns %llu, dropped %llu, trims %llu, drift %.0f ppm\n",
              latencies_ms[latencies_ms.size() / 2], latencies_ms.front(), latencies_ms.back(),
              latencies_ms.size(), double(estimate_us) / 1000.0, (unsigned long long)counters.output_underruns,
              (unsigned long long)counters.input_overruns, (unsigned long long)counters.dropped_frames,
              (unsigned long long)counters.latency_trims, double(counters.drift_ppm));
  RecordProperty("latency_median_ms", std::to_string(latencies_ms[latencies_ms.size() / 2]));
}

TEST_F(EngineOnSoundServer, StartsStopsAndSwitchesMicrophones) {
  AudioEngine engine(EngineConfig{});
  ASSERT_TRUE(engine.start().ok());
  // Starting an engine that already runs must succeed and leave it running.
  ASSERT_TRUE(engine.start().ok());
  EXPECT_TRUE(engine.running());

  ASSERT_TRUE(engine.set_input_device("CABLE-B Output").ok());
  EXPECT_TRUE(engine.running());
  EXPECT_EQ(engine.input_device_name(), "CABLE-B Output");
  EXPECT_EQ(engine.session_quality().mic_transport, "virtual");
  // Audio flows from the new microphone: the pipeline keeps taking blocks.
  const uint64_t stamp = engine.health()->last_input_ms.load();
  // The stamp must advance by more than 100 ms, so a single late block is not enough to pass.
  EXPECT_TRUE(eventually([&] { return engine.health()->last_input_ms.load() > stamp + 100; }, 2s));

  Status missing = engine.set_input_device("No Such Microphone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Input device 'No Such Microphone' not found");
  // A failed switch leaves the engine stopped; it does not fall back to the previous microphone.
  EXPECT_FALSE(engine.running());
  engine.stop();
  engine.stop();

  AudioEngine elsewhere(EngineConfig{.output_device = "No Such Cable"});
  Status no_cable = elsewhere.start();
  ASSERT_FALSE(no_cable.ok());
  EXPECT_EQ(no_cable.error().message(), "Micro virtuel introuvable ('No Such Cable'). Installez-le depuis NUVELA.");
}

TEST_F(EngineOnSoundServer, AMicrophoneThatVanishesIsNamedByTheHealthRecord) {
  testing::LoadedModule sink(
      "module-null-sink sink_name=VanishingFeed rate=48000 channels=1 format=float32le "
      "sink_properties=device.description=VanishingFeed");
  ASSERT_TRUE(sink.ok()) << sink.index();
  // The source reads the monitor of the sink loaded above, so the sink has to exist first. The
  // engine finds the microphone by its description, Vanishing, not by its source_name.
  testing::LoadedModule source(
      "module-remap-source master=VanishingFeed.monitor source_name=VanishingMic "
      "source_properties=device.description=Vanishing");
  ASSERT_TRUE(source.ok()) << source.index();

  AudioEngine engine(EngineConfig{.input_device = "Vanishing"});
  ASSERT_TRUE(engine.start().ok());
  std::this_thread::sleep_for(100ms);
  // No problem may be reported while the microphone is still there; otherwise the wait below would
  // prove nothing about its removal.
  EXPECT_FALSE(engine.health()->problem(engine.health()->elapsed_ms(), false).has_value());
  source.unload();
  ASSERT_TRUE(eventually([&] { return engine.health()->problem(engine.health()->elapsed_ms(), false).has_value(); },
                         3s));
  EXPECT_EQ(engine.health()->problem(engine.health()->elapsed_ms(), false), "Micro débranché ou indisponible.");
  engine.stop();
  EXPECT_FALSE(engine.running());

  // Gone for good: the next start names it.
  Status again = engine.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Input device 'Vanishing' not found");
}

TEST_F(EngineOnSoundServer, TheReceivePipelineRunsBesideTheSendPipeline) {
  AudioEngine engine(EngineConfig{.enabled = false});
  ASSERT_TRUE(engine.start().ok());
  ASSERT_TRUE(engine.start_receive("CABLE-B Output").ok());

  // What is played into CABLE-B Input comes out of CABLE-B Output, the device the receive pipeline
  // captures.
  std::optional<audio::Device> far_end = find_device("CABLE-B Input");
  ASSERT_TRUE(far_end);
  const std::vector<float> signal = testing::known_signal(kRate, 0.3f);
  Feed call(*far_end, signal, 0);
  ASSERT_TRUE(call.play());
  // The call's audio reaches the receive pipeline and leaves it unchanged towards the speakers.
  ASSERT_TRUE(eventually([&] { return engine.receive_metrics()->input_level_rms.load() > 0.1f; }, 3s));
  const float in = engine.receive_metrics()->input_level_rms.load();
  const float out = engine.receive_metrics()->output_level_rms.load();
  EXPECT_NEAR(out, in, 1e-6f);
  EXPECT_GT(engine.receive_health()->last_output_ms.load(), 0u);
  EXPECT_TRUE(engine.running());
  // The page's meters keep showing the send pipeline's own record.
  EXPECT_LT(engine.metrics()->input_level_rms.load(), 0.01f);
  call.stop();
  engine.stop();
  // stop() ends the send side only; the receive pipeline needs its own stop_receive().
  EXPECT_TRUE(engine.receive_running());
  engine.stop_receive();
}

}  // namespace
}  // namespace nuvela
