// The page's on/off switch, microphone, strength, receive switch and meters. Every body reaches
// the engine only under the engine lock; the account's own locks come after it, never before.
#include "app/src/commands/engine_control.h"

#include "app/src/account/account_state.h"
#include "app/src/account/reports.h"
#include "app/src/commands/engine_active.h"
#include "app/src/commands/metrics_snapshot.h"
#include "app/src/commands/session_snapshot.h"
#include "app/src/commands/strength.h"

namespace nuvela::commands {

Result<Json> start_engine(EngineState& state, account::AccountState& account) {
  auto wrapper = state.lock();
  AudioEngine& engine = wrapper->engine;
  // The counters run on across sessions: the session report counts from these.
  const uint64_t dropped_at_start = engine.metrics()->dropped_frames.load();
  const uint64_t underruns_at_start = engine.metrics()->output_underruns.load();
  // The session summary starts again with the first block after this.
  engine.quality()->reset_pending.store(true);

  Status started = engine.start();
  if (!started) {
    // The report goes out from its own thread; the page gets the same text at once.
    account::report_start_failure(account, started.error().message());
    return started.take_error();
  }
  ENGINE_ACTIVE.store(true);
  account::record_session_start(account, dropped_at_start, underruns_at_start);
  return Json();
}

Result<Json> stop_engine(AppHandle& app, EngineState& state, account::AccountState& account) {
  // Before waiting for the lock: a supervisor restart holding it then finds the mark cleared.
  ENGINE_ACTIVE.store(false);
  MetricsValues metrics;
  bool voicelock_enabled = false;
  account::SessionSnapshot session;
  {
    auto wrapper = state.lock();
    AudioEngine& engine = wrapper->engine;
    // Before the stop, which zeroes the sample rates.
    metrics = engine.metrics()->snapshot();
    voicelock_enabled = engine.voicelock()->enabled->load();
    engine.stop();
    session = session_quality_snapshot(app, engine);
  }
  account::send_call_report(account, metrics, std::nullopt, voicelock_enabled, session);
  return Json();
}

Result<Json> select_input_device(EngineState& state, const std::string& name) {
  Status s = state.lock()->engine.set_input_device(name);
  if (!s) return s.take_error();
  return Json();
}

Result<Json> start_receive(EngineState& state, const std::string& input_device) {
  Status s = state.lock()->engine.start_receive(input_device);
  if (!s) return s.take_error();
  return Json();
}

Result<Json> stop_receive(EngineState& state) {
  state.lock()->engine.stop_receive();
  return Json();
}

Result<Json> get_metrics(EngineState& state) {
  const MetricsSnapshot snapshot = MetricsSnapshot::of(*state.lock()->engine.metrics());
  return snapshot.to_json();
}

Result<Json> set_enabled(EngineState& state, bool enabled) {
  state.lock()->engine.set_enabled(enabled);
  return Json();
}

Result<Json> set_strength(EngineState& state, const std::string& strength) {
  const std::optional<uint8_t> code = strength_code(strength);
  if (!code) return Error("Invalid strength");
  state.lock()->engine.set_strength(*code);
  return Json();
}

}  // namespace nuvela::commands
