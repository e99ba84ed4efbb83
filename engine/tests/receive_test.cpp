/*
 * Runs the engine's receive pipeline, alone and beside the send pipeline, on fake devices. Each
 * start opens a capture stream and then a playback stream, and streams() lists them in opening
 * order. Dropped streams stay in that list, so the tests find a pipeline's pair by index and check
 * teardown through dropped(). Captured log lines stand in for the pipeline threads, whose starts
 * and stops have to balance.
 */
#include <gtest/gtest.h>

#include "engine/src/lib.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/log_capture.h"

namespace nuvela {
namespace {

using audio::FakeDeviceSetup;
using audio::StreamError;
using test::LogCapture;

class ReceivePipeline : public test::FakeDevicesTest {};

TEST_F(ReceivePipeline, RunsBesideTheSendPipelineWithRecordsOfItsOwn) {
  add_speakers();
  LogCapture log;
  AudioEngine engine(EngineConfig{});
  ASSERT_TRUE(engine.start().ok());
  ASSERT_TRUE(engine.start_receive("CABLE-B Output").ok());
  EXPECT_TRUE(engine.receive_running());
  // Two streams per pipeline in order of starting: 0 and 1 belong to the send side, 2 and 3 to the
  // receive side.
  ASSERT_EQ(streams().size(), 4u);
  EXPECT_EQ(playing_streams(), 4u);
  EXPECT_EQ(streams()[2]->config().channels, 2u);  // the cable's capture side, mixed to mono
  EXPECT_NE(engine.receive_metrics(), engine.metrics());
  EXPECT_NE(engine.receive_health(), engine.health());
  EXPECT_EQ(engine.receive_metrics()->input_sample_rate.load(), 0u);  // only the send side records rates
  EXPECT_TRUE(eventually([&] { return log.count("Pipeline thread started") == 2; }));

  // Running: another name is ignored.
  ASSERT_TRUE(engine.start_receive("Test Microphone").ok());
  // Still four: the second call succeeded without opening anything for the other name.
  EXPECT_EQ(streams().size(), 4u);

  engine.stop();  // the send pipeline alone
  EXPECT_TRUE(engine.receive_running());
  EXPECT_TRUE(streams()[2]->playing() && streams()[3]->playing());

  engine.stop_receive();
  EXPECT_FALSE(engine.receive_running());
  for (const auto& s : streams()) EXPECT_TRUE(s->dropped());
  // Read once, without waiting: both stop calls must return only after their thread has logged its
  // end.
  EXPECT_EQ(log.count("Pipeline thread stopped"), 2u);

  engine.stop_receive();  // stopped already: only the log line
  EXPECT_EQ(log.count("Receive pipeline stopped"), 2u);
}

TEST_F(ReceivePipeline, FailedStartsLeaveItStopped) {
  struct Case {
    const char* what;
    std::vector<FakeDeviceSetup> devices;
    std::string input;
    std::string text;
    bool logs_start;
  };
  // A device with refuse_play fails only when its stream is started, so there is already a built
  // stream to drop.
  FakeDeviceSetup mute_speakers = FakeDeviceSetup::output("Speakers");
  mute_speakers.refuse_play = true;
  FakeDeviceSetup stuck_cable = FakeDeviceSetup::input("CABLE-B Output");
  stuck_cable.refuse_play = true;
  // The unknown input differs from the real device in letter case alone, so names have to match
  // exactly. logs_start separates failures while choosing devices from failures after the start
  // was logged.
  const std::vector<Case> cases = {
      {"only virtual playback devices",
       {FakeDeviceSetup::input("CABLE-B Output"), FakeDeviceSetup::output("CABLE Input")},
       "CABLE-B Output", "No real output device found for receive pipeline", false},
      {"unknown input", {FakeDeviceSetup::input("CABLE-B Output"), FakeDeviceSetup::output("Speakers")},
       "cable-b output", "Input device 'cable-b output' not found", false},
      {"input refuses to play", {stuck_cable, FakeDeviceSetup::output("Speakers")}, "CABLE-B Output",
       "Failed to start receive input stream", true},
      {"speakers refuse to play", {FakeDeviceSetup::input("CABLE-B Output"), mute_speakers}, "CABLE-B Output",
       "Failed to start receive output stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_devices(c.devices);
    LogCapture log;
    AudioEngine engine(EngineConfig{});
    Status started = engine.start_receive(c.input);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.text);
    EXPECT_EQ(log.count("Starting receive pipeline"), c.logs_start ? 1u : 0u);
    EXPECT_FALSE(engine.receive_running());
    for (const auto& s : streams()) EXPECT_TRUE(s->dropped());
    // Comparing the two counts holds whether or not the case got as far as starting a thread.
    EXPECT_EQ(log.count("Pipeline thread stopped"), log.count("Pipeline thread started"));
  }
}

TEST_F(ReceivePipeline, AStartAfterItsDeviceFailedStartsItAfresh) {
  add_speakers();
  AudioEngine engine(EngineConfig{});
  for (size_t failing : {0u, 1u}) {
    SCOPED_TRACE(failing == 0 ? "input lost" : "speakers lost");
    ASSERT_TRUE(engine.start_receive("CABLE-B Output").ok());
    // A copy of the list, so its size stays put while the restart adds streams.
    const auto before = streams();
    // The newest pair is at the end of the list. In the second round six streams exist, so failing
    // = 1 picks index 6 - 2 + 1 = 5, the speakers.
    ASSERT_TRUE(before[before.size() - 2 + failing]->fail(StreamError::device_not_available()));
    ASSERT_TRUE(engine.receive_running());  // nobody acts on the failure by itself

    ASSERT_TRUE(engine.start_receive("CABLE-B Output").ok());
    EXPECT_EQ(streams().size(), before.size() + 2);
    for (const auto& s : before) EXPECT_TRUE(s->dropped());
    EXPECT_EQ(playing_streams(), 2u);
    EXPECT_FALSE(engine.receive_health()->problem(engine.receive_health()->elapsed_ms(), false).has_value());
    engine.stop_receive();
  }
}

TEST_F(ReceivePipeline, DestroyingTheEngineStopsSendThenReceive) {
  add_speakers();
  // Declared outside the inner scope so that it still captures what the engine's destructor logs.
  LogCapture log;
  {
    AudioEngine engine(EngineConfig{});
    ASSERT_TRUE(engine.start().ok());
    ASSERT_TRUE(engine.start_receive("CABLE-B Output").ok());
  }
  for (const auto& s : streams()) EXPECT_TRUE(s->dropped());
  const auto lines = log.matching("stopped");
  // Gives the index of the first line holding the text, or lines.size() if there is none. The last
  // check therefore proves that the receive line exists, and the one before it that the send line
  // exists and comes earlier.
  const auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("Audio engine stopped"), at("Receive pipeline stopped"));
  EXPECT_LT(at("Receive pipeline stopped"), lines.size());
}

}  // namespace
}  // namespace nuvela
