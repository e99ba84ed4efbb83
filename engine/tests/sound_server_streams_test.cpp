// The device rules and the live streams against the test sound server (tools/sound_server.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/src/capture.h"
#include "engine/src/devices.h"
#include "engine/src/output.h"
#include "platform/audio/tests/signal_match.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela {
namespace {

using namespace std::chrono_literals;
using nuvela::testing::known_signal;

// Tests the device rules and the capture and output streams directly, without an engine, on the
// test sound server. To check a stream, a test connects it to a ring buffer, starts the recording
// side, waits until its callback has delivered frames and only then starts playback. collect
// drains the recording ring and expect_carried compares the result with what was sent. The
// fixture's health and metrics belong to the stream under test; where a test opens a second engine
// stream, that one gets its own records so the counts do not mix.
class SoundServerStreams : public nuvela::testing::SoundServerTest {
 protected:
  // Takes everything the ring receives for `duration`.
  static std::vector<float> collect(RingConsumer<float>& ring, std::chrono::milliseconds duration) {
    std::vector<float> out;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      // The count is taken once and used for both the read and the advance, so samples that arrive
      // in between stay in the ring for the next pass.
      const uint64_t n = ring.available();
      // Waiting samples may wrap around the end of the ring's storage. With 480 waiting and 100
      // slots left before the end, first holds 100 and second the other 380, so they must be
      // appended in this order.
      RingStretches<const float> s = ring.read_stretches(n);
      out.insert(out.end(), s.first.begin(), s.first.end());
      out.insert(out.end(), s.second.begin(), s.second.end());
      // Advancing gives the slots back to the producer, so it has to come after the copy.
      ring.advance(n);
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Must return void because FAIL returns from the function it stands in. It leaves only this
  // helper, so the calling test carries on with its remaining checks.
  static void expect_carried(const std::vector<float>& sent, const std::vector<float>& got) {
    std::optional<size_t> delay = nuvela::testing::find_delay(sent, got);
    if (!delay) {
      std::string levels;
      // The levels show whether the recording is silent or holds something other than the signal.
      // An incomplete last block is left out, and each value is cut to five characters, so
      // 0.173205 prints as 0.173.
      for (size_t i = 0; i + 4800 <= got.size(); i += 4800) {
        double e = 0;
        for (size_t k = 0; k < 4800; ++k) e += double(got[i + k]) * got[i + k];
        levels += std::to_string(std::sqrt(e / 4800)).substr(0, 5) + " ";
      }
      FAIL() << "the signal never arrived (" << got.size() << " samples recorded; RMS per 100 ms: " << levels << ")";
    }
    nuvela::testing::WindowMatch m = nuvela::testing::match_windows(sent, got, *delay);
    // One second sent is 48000 / 480 = 100 windows, of which 99 must lie inside the recording.
    // Without this check a short recording with a few good windows could pass on the fraction
    // alone.
    EXPECT_GE(m.windows, sent.size() / 480 - 1) << "the recording stops early";
    EXPECT_GT(m.fraction(), 0.95) << m.matched << " of " << m.windows << " 10 ms windows intact";
  }

  std::shared_ptr<Health> health = std::make_shared<Health>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
};

TEST_F(SoundServerStreams, DeviceRulesSeeTheServersDevices) {
  using Names = std::vector<std::string>;
  // The lists are compared whole and in order, so a device added to the test server must be added
  // here too. The cables' capture sides appear only among the virtual inputs, while the output
  // list mixes cables and speakers.
  EXPECT_EQ(capture::list_input_devices().value(), (Names{"Test Microphone"}));
  EXPECT_EQ(capture::list_virtual_input_devices().value(), (Names{"CABLE Output", "CABLE-B Output"}));
  EXPECT_EQ(output::list_output_devices().value(), (Names{"CABLE Input", "CABLE-B Input", "Speakers", "Virtual Mic Feed"}));
  EXPECT_EQ(capture::default_input_device_name(), "Test Microphone");
  EXPECT_EQ(output::find_virtual_cable(), "CABLE Input");
  // Without a name the search gives the default microphone.
  Result<audio::Device> mic = capture::find_input_device(std::nullopt);
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(mic->name().value(), "Test Microphone");
  // The real output must be Speakers, although both cables come before it in the list above.
  std::optional<audio::Device> speakers = capture::real_output_device();
  ASSERT_TRUE(speakers.has_value());
  EXPECT_EQ(speakers->name().value(), "Speakers");
  Result<audio::Device> cable = output::virtual_output_device();
  ASSERT_TRUE(cable.ok());
  EXPECT_EQ(output::output_config(cable.value()).value(), (DeviceConfig{2, 48000, std::nullopt, audio::SampleFormat::F32}));
}

TEST_F(SoundServerStreams, CaptureOnTheMicrophoneCarriesAKnownSignal) {
  const std::vector<float> sent = known_signal(48000);  // 1 s
  Result<audio::Device> feed = output::find_output_device("Virtual Mic Feed");
  Result<audio::Device> mic = capture::find_input_device("Test Microphone");
  ASSERT_TRUE(feed.ok() && mic.ok());

  // Four seconds of room hold the whole 1.8 s recording, so a slow reader cannot cause the
  // overruns that are ruled out at the end.
  auto [producer, consumer] = RingBuffer<float>::create(4 * 48000);
  Result<capture::InputStream> in = capture::build_input_stream(mic.value(), std::move(producer), metrics, health, std::nullopt);
  ASSERT_TRUE(in.ok()) << in.error().chain();
  EXPECT_EQ(in->config, (audio::StreamConfig{1, 48000}));

  // The feed plays 100 ms of silence, the signal, then silence.
  std::atomic<size_t> position{0};
  // The callback refers to position and sent. Both are declared before the player, so they outlive
  // it even when an ASSERT leaves the test early.
  Result<audio::StreamPtr> player = feed->build_output_stream<float>(
      {1, 48000},
      [&](std::span<float> buffer, const audio::OutputCallbackInfo&) {
        size_t p = position.load();
        for (float& v : buffer) {
          // Samples 0 to 4799 are silence, 4800 plays sent[0], 52799 plays sent[47999], and
          // silence follows. The first comparison also keeps the unsigned p - 4800 from wrapping.
          v = p >= 4800 && p - 4800 < sent.size() ? sent[p - 4800] : 0.0f;
          ++p;
        }
        position = p;
      },
      nullptr);
  ASSERT_TRUE(player.ok());
  ASSERT_TRUE(in->stream->play().ok());
  // The feed starts only once the microphone delivers frames, so the opening of the signal is not
  // lost.
  ASSERT_TRUE(eventually([&] { return health->input_frames.load() > 0; }));
  ASSERT_TRUE(player.value()->play().ok());
  // The silence and the signal take 1.1 s, which leaves 0.7 s for the start of the stream and its
  // latency.
  std::vector<float> got = collect(consumer, 1800ms);
  player.value().reset();
  in->stream.reset();

  expect_carried(sent, got);
  EXPECT_GT(health->input_frames.load(), 0u);
  EXPECT_EQ(metrics->input_overruns.load(), 0u);
}

TEST_F(SoundServerStreams, OutputOnTheVirtualCableCarriesAKnownSignal) {
  const std::vector<float> sent = known_signal(48000, 0.3f, 777);
  Result<audio::Device> cable = output::virtual_output_device();
  Result<audio::Device> monitor = capture::find_input_device("CABLE Output");
  ASSERT_TRUE(cable.ok() && monitor.ok());

  // Recorder on the cable's capture side (stereo, averaged back to mono).
  auto [rec_producer, rec_consumer] = RingBuffer<float>::create(4 * 48000);
  auto rec_health = std::make_shared<Health>();
  Result<capture::InputStream> rec =
      capture::build_input_stream(monitor.value(), std::move(rec_producer), std::make_shared<Metrics>(), rec_health, std::nullopt);
  ASSERT_TRUE(rec.ok()) << rec.error().chain();

  // 100 ms of silence first, then the signal.
  auto [producer, consumer] = RingBuffer<float>::create(2 * 48000);
  // Everything is queued before playback starts: 4800 + 48000 = 52800 samples fit the 96000 of the
  // ring, so no thread has to keep it filled.
  ASSERT_TRUE(producer.write(std::vector<float>(4800, 0.0f)));
  ASSERT_TRUE(producer.write(sent));
  Result<output::OutputStream> out = output::build_output_stream(cable.value(), std::move(consumer), metrics, health);
  ASSERT_TRUE(out.ok()) << out.error().chain();
  EXPECT_EQ(out->config, (audio::StreamConfig{2, 48000}));

  ASSERT_TRUE(rec->stream->play().ok());
  ASSERT_TRUE(eventually([&] { return rec_health->input_frames.load() > 0; }));
  ASSERT_TRUE(out->stream->play().ok());
  std::vector<float> got = collect(rec_consumer, 1700ms);
  out->stream.reset();
  rec->stream.reset();

  expect_carried(sent, got);
  EXPECT_GT(health->output_frames.load(), 0u);
  EXPECT_GT(health->output_latency_us.load(), 0u);
  // The queue lasts 1.1 s and the recording 1.7 s, so many callbacks find the ring empty, yet the
  // whole dry stretch must count as one underrun.
  EXPECT_EQ(metrics->output_underruns.load(), 1u);  // only when the ring ran dry at the end
  EXPECT_EQ(health->problem(health->elapsed_ms(), false), std::nullopt);
}

TEST_F(SoundServerStreams, UnloadedDevicesGiveTheLostDeviceErrors) {
  nuvela::testing::LoadedModule sink(
      "module-null-sink sink_name=LostCable rate=48000 channels=2 format=float32le "
      "sink_properties=device.description=Lost-Cable");
  ASSERT_TRUE(sink.ok()) << sink.index();
  nuvela::testing::LoadedModule source(
      "module-remap-source master=LostCable.monitor source_name=LostMic source_properties=device.description=Lost-Mic");
  ASSERT_TRUE(source.ok()) << source.index();

  Result<audio::Device> speaker = output::find_output_device("Lost-Cable");
  Result<audio::Device> mic = capture::find_input_device("Lost-Mic");
  ASSERT_TRUE(speaker.ok() && mic.ok());
  auto [in_producer, in_consumer] = RingBuffer<float>::create(48000);
  auto in_health = std::make_shared<Health>();
  Result<capture::InputStream> in =
      capture::build_input_stream(mic.value(), std::move(in_producer), std::make_shared<Metrics>(), in_health, std::nullopt);
  // Nothing is ever written to this ring. The checks below expect no problem from a stream that
  // merely has nothing to play, only from one whose device is gone.
  auto [out_producer, out_consumer] = RingBuffer<float>::create(48000);
  Result<output::OutputStream> out = output::build_output_stream(speaker.value(), std::move(out_consumer), metrics, health);
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(in->stream->play().ok());
  ASSERT_TRUE(out->stream->play().ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(in_health->problem(0, false), std::nullopt);
  EXPECT_EQ(health->problem(0, false), std::nullopt);

  // The source depends on the sink's monitor, so it goes first. The microphone's loss is then seen
  // while the sink still exists, and each message is tied to its own device.
  source.unload();
  EXPECT_TRUE(eventually([&] { return in_health->problem(0, false).has_value(); }));
  EXPECT_EQ(in_health->problem(0, false), "Micro débranché ou indisponible.");
  sink.unload();
  EXPECT_TRUE(eventually([&] { return health->problem(0, false).has_value(); }));
  EXPECT_EQ(health->problem(0, false), "Micro virtuel indisponible (sortie audio perdue).");
  // The other devices are untouched: nothing moved onto them.
  EXPECT_EQ(output::find_virtual_cable(), "CABLE Input");
}

}  // namespace
}  // namespace nuvela
