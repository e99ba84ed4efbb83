// The engine commands on the real engine and the test sound server (tools/sound_server.sh), with
// the account's reports going to a local HTTPS server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/src/account/account_state.h"
#include "app/src/commands/engine_active.h"
#include "app/src/commands/engine_control.h"
#include "app/src/commands/session_snapshot.h"
#include "engine/src/calibration/report.h"
#include "app/tests/commands/fake_app.h"
#include "platform/audio/tests/sound_server.h"
#include "platform/keyring/testing/memory_key_store.h"
#include "platform/net/testing/https_server_suite.h"

namespace nuvela::commands {
namespace {

using namespace std::chrono_literals;

// Drives the engine commands against a real engine on the test sound server, while account reports
// go to a local HTTPS server that records them. A start opens the streams, raises a process-wide
// active mark and stores the session's start; a stop lowers the mark and takes that record. The
// tests follow these three together through normal runs, repeated calls and failed starts. They
// also cover the strength names, the receive pipeline and the link between a finished session and
// its calibration report. The key list below gives the exact order expected in the metrics reply.
const std::vector<std::string> kMetricsKeys = {
    "input_level_rms",  "output_level_rms", "latency_us",     "cpu_percent",       "dropped_frames",
    "estimated_latency_ms", "output_underruns", "input_overruns", "latency_trims", "drift_ppm",
    "input_sample_rate", "output_sample_rate"};

// Returns the keys in the order the object yields them, so comparing with kMetricsKeys checks
// their order as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class EngineCommandsOnSoundServer : public net::testing::HttpsServerSuite<nuvela::testing::SoundServerTest> {
 protected:
  void SetUp() override {
    HttpsServerSuite::SetUp();
    if (IsSkipped()) return;
    // The mark outlives the fixture, so one left raised by an earlier test must be lowered before
    // the checks below.
    ENGINE_ACTIVE.store(false);
  }
  void TearDown() override {
    // The engine stops before the base class tears down, while its sound server is still there.
    state.lock()->engine.stop();
    HttpsServerSuite::TearDown();
  }

  // Matches the whole path, so "/api/calls/x" would not count as "/api/calls". The result is a
  // copy and does not grow with later requests.
  std::vector<net::testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<net::testing::RecordedRequest> out;
    for (auto& r : server_->requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  testing::FakeApp app;
  app::EngineState state{app::startup_engine_config()};
  // Declared after app because it uses app.dir(). It also reads server_ while the fixture is being
  // constructed, before SetUp, so the server has to be up by then.
  account::AccountState account{
      app.dir(), account::Service{server_->base_url(), server_->ca_file()},
      std::make_shared<keyring::TokenProtector>(std::make_shared<keyring::testing::MemoryKeyStore>()),
      account::StoredAccount{"token-1", "moi@example.com"}};
};

TEST_F(EngineCommandsOnSoundServer, StartMetricsStop) {
  Json before = get_metrics(state).value();
  EXPECT_EQ(keys_of(before), kMetricsKeys);
  // Before the first start the reply already has its full set of keys, all zero, so a reader needs
  // no special case for an engine that never ran.
  for (const std::string& k : kMetricsKeys) EXPECT_EQ(before[k], 0) << k;

  Result<Json> started = start_engine(state, account);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(started.value().is_null());
  EXPECT_TRUE(ENGINE_ACTIVE.load());
  // Gives the streams time to process audio; the latency checked below is a measured value that
  // starts at zero.
  std::this_thread::sleep_for(500ms);
  Json running = get_metrics(state).value();
  EXPECT_EQ(keys_of(running), kMetricsKeys);
  EXPECT_EQ(running["input_sample_rate"], 48000);
  EXPECT_EQ(running["output_sample_rate"], 48000);
  EXPECT_GT(running["latency_us"].get<uint64_t>(), 0u);

  // A second start while running changes nothing but the session's start.
  ASSERT_TRUE(start_engine(state, account).ok());
  EXPECT_TRUE(ENGINE_ACTIVE.load());
  EXPECT_TRUE(state.lock()->engine.running());

  // Processing off keeps the engine running.
  ASSERT_TRUE(set_enabled(state, false).ok());
  EXPECT_TRUE(state.lock()->engine.running());
  ASSERT_TRUE(set_enabled(state, true).ok());

  Result<Json> stopped = stop_engine(app, state, account);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value().is_null());
  EXPECT_FALSE(ENGINE_ACTIVE.load());
  EXPECT_FALSE(state.lock()->engine.running());
  Json after = get_metrics(state).value();
  EXPECT_EQ(keys_of(after), kMetricsKeys);
  // After a stop the sample rates return to zero, while the latency does not. A nonzero latency
  // therefore does not mean that the engine is running.
  EXPECT_EQ(after["input_sample_rate"], 0);
  EXPECT_EQ(after["output_sample_rate"], 0);
  EXPECT_GT(after["latency_us"].get<uint64_t>(), 0u);  // the finished session's last values stay
  // The stop took the session's start record; a session under 5 s sends no report.
  EXPECT_FALSE(account.take_session_start().has_value());
  EXPECT_TRUE(requests_to("/api/calls").empty());

  // A second stop, or a stop without a start, is harmless.
  ASSERT_TRUE(stop_engine(app, state, account).ok());
  EXPECT_FALSE(ENGINE_ACTIVE.load());
}

TEST_F(EngineCommandsOnSoundServer, AFailedStartIsReportedAndChangesNoMark) {
  ASSERT_TRUE(start_engine(state, account).ok());
  const std::optional<account::SessionStart> first = account.take_session_start();
  ASSERT_TRUE(first.has_value());
  // Taking the record also removes it, so it is put back. Otherwise the failed start below would
  // have nothing to preserve.
  account.set_session_start(*first);

  // A vanished microphone while running: the restart fails and the engine is left stopped, with
  // the mark still set for the supervisor.
  Result<Json> moved = select_input_device(state, "No such microphone");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "Input device 'No such microphone' not found");
  EXPECT_FALSE(state.lock()->engine.running());
  EXPECT_TRUE(ENGINE_ACTIVE.load());

  // The engine kept the missing name from the failed switch, so a plain start fails with the same
  // text.
  Result<Json> failed = start_engine(state, account);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Input device 'No such microphone' not found");
  EXPECT_TRUE(ENGINE_ACTIVE.load());
  const std::optional<account::SessionStart> kept = account.take_session_start();
  ASSERT_TRUE(kept.has_value());
  // An equal time shows that the failed start did not write a record of its own over the first
  // one.
  EXPECT_EQ(kept->started, first->started);

  // The report may arrive after the command has returned, hence the wait. One request is expected
  // although two calls failed: select_input_device is not given the account and sends nothing.
  const std::vector<net::testing::RecordedRequest> reports = server_->wait_for_requests(1, 5s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].path, "/api/errors");
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer token-1");
  // The two raw strings join into one body. The version is written out, so this expectation has to
  // follow the application's version.
  EXPECT_EQ(reports[0].body, R"({"app_version":"0.3.3","context":"start_engine",)"
                             R"("message":"Input device 'No such microphone' not found","os":"linux"})");

  // While stopped only the name changes; the next start opens that microphone.
  ASSERT_TRUE(select_input_device(state, "Test Microphone").ok());
  EXPECT_FALSE(state.lock()->engine.running());
  ASSERT_TRUE(start_engine(state, account).ok());
  // The name chosen while stopped is the one in use after the start, which also ends the failure
  // caused by the missing microphone.
  EXPECT_EQ(state.lock()->engine.input_device_name(), "Test Microphone");
}

TEST_F(EngineCommandsOnSoundServer, StrengthNamesAreCheckedBeforeTheEngine) {
  // Names must match exactly: case is not folded, spaces are not trimmed and an empty name is
  // refused.
  for (const char* bad : {"Low", " low", "", "HIGH"})
    EXPECT_EQ(set_strength(state, bad).error().message(), "Invalid strength") << bad;
  for (const char* good : {"low", "medium", "high", "auto"}) {
    // The engine has not been started here, so a valid strength is accepted while it is stopped.
    Result<Json> r = set_strength(state, good);
    ASSERT_TRUE(r.ok()) << good;
    EXPECT_TRUE(r.value().is_null());
  }
}

TEST_F(EngineCommandsOnSoundServer, ReceivePipelineStartsAndStops) {
  // Only the receive side is started: it does not need start_engine to have been called first.
  Result<Json> started = start_receive(state, "CABLE-B Output");
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(state.lock()->engine.receive_running());
  ASSERT_TRUE(start_receive(state, "CABLE-B Output").ok());  // already running: success
  ASSERT_TRUE(stop_receive(state).ok());
  EXPECT_FALSE(state.lock()->engine.receive_running());
  // An unknown device is refused with the same wording as a microphone that cannot be found.
  EXPECT_EQ(start_receive(state, "Nope").error().message(), "Input device 'Nope' not found");
}

TEST_F(EngineCommandsOnSoundServer, SessionScoresOnlyForTheCalibratedMicrophone) {
  ASSERT_TRUE(start_engine(state, account).ok());
  ASSERT_TRUE(stop_engine(app, state, account).ok());
  // The snapshot below is taken after the stop, so it depends on the engine still knowing which
  // microphone the session used.
  ASSERT_EQ(state.lock()->engine.input_device_name(), "Test Microphone");  // kept after the stop

  calibration::CalibrationReport report;
  report.hardware_score = 81;
  report.environment_score = 62;
  report.speech_score = 70;
  // The first name equals the engine's. The other two differ by case and by one trailing space,
  // and must not match.
  for (const char* device : {"Test Microphone", "test microphone", "Test Microphone "}) {
    SCOPED_TRACE(device);
    report.device_name = device;
    ASSERT_TRUE(report.save(app.dir() / "calibration.json").ok());
    const account::SessionSnapshot s = session_quality_snapshot(app, state.lock()->engine);
    // The snapshot still gives the finished session's rate, although get_metrics reports zero
    // after a stop. It does so whether or not the scores apply.
    EXPECT_EQ(s.quality.mic_rate, 48000u);
    if (std::string(device) == "Test Microphone") {
      ASSERT_TRUE(s.scores.has_value());
      EXPECT_EQ(s.scores->hardware, 81u);
      EXPECT_EQ(s.scores->environment, 62u);
      EXPECT_EQ(s.scores->speech, 70u);
    } else {
      EXPECT_FALSE(s.scores.has_value());
    }
  }
  std::filesystem::remove(app.dir() / "calibration.json");
  // Without a stored report the snapshot is still made, just without scores.
  EXPECT_FALSE(session_quality_snapshot(app, state.lock()->engine).scores.has_value());
}

}  // namespace
}  // namespace nuvela::commands
