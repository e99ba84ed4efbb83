/*
 * Takes a whole engine over fake devices through starting, stopping, failing and changing its
 * microphone, and judges it from outside by its streams, metrics, health record and log lines.
 * Each start that succeeds adds one pair to the streams the fixture lists, microphone first and
 * cable second, and stopping drops them without shortening the list, so later checks count on from
 * earlier starts. Two tests also push samples through the microphone stream, one to compare what
 * the cable receives, one to fill the session summary. The ring sizes are checked on their own,
 * without an engine.
 */
#include "engine/src/lib.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/src/pipeline_launch.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/log_capture.h"
#include "engine/tests/signal_windows.h"
#include "platform/audio/tests/signal_match.h"

namespace nuvela {
namespace {

using audio::FakeDeviceSetup;
using audio::SampleFormat;
using audio::StreamError;
using test::LogCapture;

// Shares the check for a complete teardown. The thread total counts from the creation of the log
// capture passed in, so a second start and stop under the same capture needs 2, not 1.
class EngineLifecycle : public test::FakeDevicesTest {
 protected:
  // Every stream built so far has been dropped, and no thread of the engine is left.
  void expect_taken_down(const LogCapture& log, size_t threads_started) {
    for (const auto& s : streams()) EXPECT_TRUE(s->dropped());
    // The log stands in for the threads themselves: as many stop lines as start lines means that
    // each thread which began has also ended.
    EXPECT_EQ(log.count("Pipeline thread stopped"), log.count("Pipeline thread started"));
    EXPECT_EQ(log.count("Pipeline thread started"), threads_started);
    EXPECT_EQ(log.count("Voice Lock worker stopped"), threads_started);
  }
};

TEST_F(EngineLifecycle, StartTwiceThenStopTwice) {
  // Declared before the engine, so it is destroyed after it and is still there for lines written
  // while the engine is being destroyed.
  LogCapture log;
  AudioEngine engine(EngineConfig{});
  EXPECT_EQ(engine.session_quality().mic_transport, "unknown");
  EXPECT_EQ(engine.session_quality().mic_rate, 0u);

  ASSERT_TRUE(engine.start().ok());
  EXPECT_TRUE(engine.running());
  ASSERT_EQ(streams().size(), 2u);
  EXPECT_EQ(playing_streams(), 2u);
  EXPECT_EQ(engine.metrics()->input_sample_rate.load(), 48000u);
  EXPECT_EQ(engine.metrics()->output_sample_rate.load(), 48000u);
  EXPECT_EQ(engine.input_device_name(), "Test Microphone");
  EXPECT_FALSE(engine.health()->problem(engine.health()->elapsed_ms(), true).has_value());

  ASSERT_TRUE(engine.start().ok());  // already running: nothing new
  EXPECT_EQ(streams().size(), 2u);
  EXPECT_EQ(log.count("Starting audio engine"), 1u);
  EXPECT_EQ(log.count("Audio engine started"), 1u);

  engine.stop();
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(engine.metrics()->input_sample_rate.load(), 0u);
  EXPECT_EQ(engine.metrics()->output_sample_rate.load(), 0u);
  expect_taken_down(log, 1);

  engine.stop();  // stopped already: only the log line
  EXPECT_EQ(log.count("Audio engine stopped"), 2u);
  expect_taken_down(log, 1);

  // Each start is a complete new set; the microphone's record survives the stop.
  ASSERT_TRUE(engine.start().ok());
  // The two dropped streams stay in the list, so two starts give 4 while only the newest 2 play.
  EXPECT_EQ(streams().size(), 4u);
  EXPECT_EQ(playing_streams(), 2u);
  engine.stop();
  expect_taken_down(log, 2);
  EXPECT_EQ(engine.session_quality().mic_transport, "unknown");
  // Stopping sets the sample rates in the metrics back to 0, but the session summary keeps the
  // rate of the microphone last opened.
  EXPECT_EQ(engine.session_quality().mic_rate, 48000u);
}

TEST_F(EngineLifecycle, FailedStartsLeaveTheEngineStoppedAndStartableAgain) {
  const DeviceConfig f64{1, 48000, std::nullopt, SampleFormat::F64};
  // Begins with a microphone that works and alters one property, so a case fails for the reason it
  // names and no other. The cable helper below does the same for the output.
  auto mic_with = [](auto change) {
    FakeDeviceSetup s = FakeDeviceSetup::input("Test Microphone");
    change(s);
    return s;
  };
  auto cable_with = [](auto change) {
    FakeDeviceSetup s = FakeDeviceSetup::output("CABLE Input");
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<FakeDeviceSetup> devices;
    std::string text;
    // False only for the missing cable, which is noticed before the start is logged. The other
    // failures come after that line.
    bool logs_start;
    size_t threads;  // threads that were running when the failure struck
  };
  // A refusal to build a stream comes before the pipeline thread exists, so it expects 0 threads.
  // A refusal to play comes when the thread is already running, so it expects 1 started and 1
  // stopped.
  const std::vector<Case> cases = {
      {"no virtual cable", {FakeDeviceSetup::input("Test Microphone"), FakeDeviceSetup::output("Speakers")},
       "Micro virtuel non installé. Installez-le depuis NUVELA.", false, 0},
      {"microphone without configuration", {mic_with([](auto& s) { s.input_config.reset(); }), cable_with([](auto&) {})},
       "Failed to query default input config", true, 0},
      {"microphone format refused", {mic_with([&](auto& s) { s.input_config = f64; }), cable_with([](auto&) {})},
       "Format d'entrée non pris en charge : F64", true, 0},
      {"microphone refuses a stream", {mic_with([](auto& s) { s.refuse_build = true; }), cable_with([](auto&) {})},
       "Failed to build input stream", true, 0},
      {"cable refuses a stream", {mic_with([](auto&) {}), cable_with([](auto& s) { s.refuse_build = true; })},
       "Failed to build output stream", true, 0},
      {"microphone refuses to play", {mic_with([](auto& s) { s.refuse_play = true; }), cable_with([](auto&) {})},
       "Failed to start input stream", true, 1},
      {"cable refuses to play", {mic_with([](auto&) {}), cable_with([](auto& s) { s.refuse_play = true; })},
       "Failed to start output stream", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_devices(c.devices);
    // A new capture for each case keeps the counts below free of lines from the case before.
    LogCapture log;
    AudioEngine engine(EngineConfig{});
    Status started = engine.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.text);
    EXPECT_EQ(log.count("Starting audio engine"), c.logs_start ? 1u : 0u);
    EXPECT_EQ(log.count("Audio engine started"), 0u);
    EXPECT_FALSE(engine.running());
    // A failed start has to take back what it had already built or set playing, and the rates it
    // had published.
    EXPECT_EQ(playing_streams(), 0u);
    EXPECT_EQ(engine.metrics()->input_sample_rate.load(), 0u);
    EXPECT_EQ(engine.metrics()->output_sample_rate.load(), 0u);
    expect_taken_down(log, c.threads);

    // The same engine is used again on working devices, which shows that the failure left nothing
    // behind that blocks a later start.
    use_devices({FakeDeviceSetup::input("Test Microphone"), FakeDeviceSetup::output("CABLE Input")});
    EXPECT_TRUE(engine.start().ok());
    EXPECT_EQ(playing_streams(), 2u);
  }
}

TEST_F(EngineLifecycle, ALostOrFailingDeviceIsNamedByTheHealthRecord) {
  struct Case {
    size_t stream;  // 0 microphone, 1 cable
    StreamError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, StreamError::device_not_available(), "Micro débranché ou indisponible."},
      {1, StreamError::device_not_available(), "Micro virtuel indisponible (sortie audio perdue)."},
      {0, StreamError::backend("boom"), "Erreur du flux micro : A backend-specific error has occurred: boom"},
      {1, StreamError::backend("boom"), "Erreur du flux de sortie : A backend-specific error has occurred: boom"},
  };
  AudioEngine engine(EngineConfig{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(engine.start().ok());
    const auto built = streams();
    // The list still holds the pairs of earlier cases, so the index counts from its end. In the
    // third case it has 6 entries, and stream 0 is entry 6 - 2 + 0 = 4, the newest microphone.
    ASSERT_TRUE(built[built.size() - 2 + c.stream]->fail(c.error));
    EXPECT_EQ(engine.health()->problem(engine.health()->elapsed_ms(), false), c.text);
    EXPECT_TRUE(engine.running());  // the supervisor decides; the engine only records
    // Without this stop the next start would find the engine running and build no new pair.
    engine.stop();
  }
  // A new start re-arms the record.
  ASSERT_TRUE(engine.start().ok());
  EXPECT_FALSE(engine.health()->problem(engine.health()->elapsed_ms(), false).has_value());
}

TEST_F(EngineLifecycle, SetInputDeviceRestartsOnlyWhileRunning) {
  host->add(FakeDeviceSetup::input("USB Audio Mic", {2, 44100, std::nullopt, SampleFormat::I16}));
  AudioEngine engine(EngineConfig{});

  ASSERT_TRUE(engine.set_input_device("USB Audio Mic").ok());  // stopped: stored only
  EXPECT_TRUE(streams().empty());
  ASSERT_TRUE(engine.start().ok());
  EXPECT_EQ(engine.input_device_name(), "USB Audio Mic");

  ASSERT_TRUE(engine.set_input_device("Test Microphone").ok());
  EXPECT_TRUE(engine.running());
  // Changing the device while running stops the first pair and builds a second: 2 + 2 streams, of
  // which 2 play.
  EXPECT_EQ(streams().size(), 4u);
  EXPECT_EQ(playing_streams(), 2u);
  EXPECT_EQ(engine.input_device_name(), "Test Microphone");

  // The old streams are gone by the time the new name turns out to be missing, so the engine ends
  // up stopped and does not return to the previous microphone.
  Status missing = engine.set_input_device("Missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Input device 'Missing' not found");
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(playing_streams(), 0u);
  // The requested name is kept although it could not be opened.
  EXPECT_EQ(engine.config().input_device, "Missing");
  // The microphone last opened is still the one the summary describes.
  EXPECT_EQ(engine.session_quality().mic_rate, 48000u);

  // Succeeds without opening anything, because the failed change left the engine stopped. The
  // start below is what opens this microphone.
  ASSERT_TRUE(engine.set_input_device("USB Audio Mic").ok());
  EXPECT_FALSE(engine.running());
  ASSERT_TRUE(engine.start().ok());
  EXPECT_EQ(engine.session_quality().mic_transport, "usb");
  EXPECT_EQ(engine.session_quality().mic_rate, 44100u);
}

TEST_F(EngineLifecycle, WithProcessingOffTheMicrophoneReachesTheCableUnchanged) {
  AudioEngine engine(EngineConfig{.enabled = false});
  ASSERT_TRUE(engine.start().ok());
  const auto built = streams();
  const std::vector<float> signal = test::band_limited_signal(48000);

  // The cable's callback appends to the played samples while the test polls their number, so both
  // take the mutex. The feed position needs no lock, as only the microphone's callback uses it.
  std::mutex mutex;
  std::vector<float> played;
  size_t fed = 0;
  built[0]->start_pacer(480, 1.0, [&](void* data, size_t bytes) {
    float* out = static_cast<float*>(data);
    // Zeros follow the end of the signal, so blocks keep coming and push the delayed tail out to
    // the cable.
    for (size_t i = 0; i < bytes / sizeof(float); ++i) out[i] = fed < signal.size() ? signal[fed++] : 0.0f;
  });
  built[1]->start_pacer(480, 1.0, [&](void* data, size_t bytes) {
    const float* in = static_cast<const float*>(data);
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < bytes / sizeof(float); i += 2) played.push_back(in[i]);  // left channel
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // The extra 9600 samples are 200 ms at 48 kHz, room for the delay before the signal appears at
    // the cable.
    return played.size() > signal.size() + 9600;
  }, std::chrono::milliseconds(5000)));
  engine.stop();

  std::lock_guard lock(mutex);
  const std::optional<size_t> delay = testing::find_delay(signal, played);
  ASSERT_TRUE(delay.has_value());
  const test::TrackedWindows t = test::track_windows(signal, played, *delay);
  // Guards the ratio below, which would also hold with no windows at all, since 0 >= 0.
  EXPECT_GT(t.windows, 90u);
  EXPECT_GE(double(t.unchanged), 0.8 * double(t.windows)) << t.unchanged << " of " << t.windows << " windows";
}

TEST_F(EngineLifecycle, SessionSummaryCoversTheBlocksOfTheLatestSession) {
  AudioEngine engine(EngineConfig{.enabled = false});
  const std::vector<float> block = testing::known_signal(480, 0.05f);

  // Set before each start here, so that the summary begins afresh with the coming session.
  engine.quality()->reset_pending.store(true);
  ASSERT_TRUE(engine.start().ok());
  const auto mic_stream = streams()[0];
  for (uint64_t n = 1; n <= 150; ++n) {
    ASSERT_TRUE(mic_stream->drive_input(block.data(), block.size()));
    // Waits until the block is counted before giving the next one, so blocks do not pile up in the
    // ring. The 150 blocks of 480 samples make 1.5 s at 48 kHz.
    ASSERT_TRUE(eventually([&] { return engine.quality()->blocks.load() >= n; }));
  }
  engine.stop();
  SessionQuality q = engine.session_quality();
  // Tests that the values are present, not that they differ from zero: the clip ratio is present
  // here and equals 0.
  EXPECT_TRUE(q.noise_p50_db && q.noise_p95_db && q.clip_ratio && q.cpu_pct);
  EXPECT_FALSE(q.speech_ratio || q.snr_in_db || q.snr_out_db);  // processing was off
  EXPECT_EQ(q.clip_ratio, 0.0f);
  EXPECT_EQ(q.mic_transport, "unknown");
  EXPECT_EQ(q.mic_rate, 48000u);

  // A session stopped before its first block reports nothing, whatever the one before held.
  engine.quality()->reset_pending.store(true);
  ASSERT_TRUE(engine.start().ok());
  engine.stop();
  q = engine.session_quality();
  EXPECT_FALSE(q.noise_p50_db || q.noise_p95_db || q.snr_in_db || q.snr_out_db || q.speech_ratio ||
               q.clip_ratio || q.cpu_pct);
  // The rate comes from opening the microphone and not from processed blocks, so it is known even
  // for an empty session.
  EXPECT_EQ(q.mic_rate, 48000u);
}

// The input ring holds 100 ms and the output ring 250 ms: 48000 / 10 = 4800 and 44100 / 4 = 11025.
// At 16000 the input would get 1600, so the floor of 4096 applies, as it does for a rate of 0.
TEST(EngineRings, CapacitiesHoldTheirDurationWithAFloor) {
  EXPECT_EQ(input_ring_capacity(16000), 4096u);
  EXPECT_EQ(input_ring_capacity(48000), 4800u);
  EXPECT_EQ(output_ring_capacity(48000), 12000u);
  EXPECT_EQ(output_ring_capacity(44100), 11025u);
  EXPECT_EQ(output_ring_capacity(0), 4096u);
}

}  // namespace
}  // namespace nuvela
