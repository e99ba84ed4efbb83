/*
 * Maps each command name to a run mode and a small adapter that gathers the state and arguments
 * its body needs. A call enters through dispatch, which finds the table entry, wraps the call's
 * JSON in an Args and runs the adapter on the spot or in a runtime task. The adapter's result,
 * whether a value or a refusal, becomes a Reply for the call's resolver. The state getters read
 * the shared ManagedState when the adapter runs and turn a null member into an error.
 */
#include "app/src/dispatch/dispatcher.h"

#include <array>
#include <memory>

#include "app/src/commands/account.h"
#include "app/src/commands/calibration.h"
#include "app/src/commands/devices.h"
#include "app/src/commands/engine_control.h"
#include "app/src/commands/test_recording.h"
#include "app/src/commands/updates.h"
#include "app/src/commands/voicelock.h"
#include "app/src/commands/window_state.h"
#include "app/src/dispatch/args.h"

namespace nuvela::app {
namespace {

// With no cancel flag registered, start_calibration answers: state `cancelState` needed by command
// `start_calibration` is not available.
Error not_managed(std::string_view command, std::string_view param) {
  return Error("state `" + std::string(param) + "` needed by command `" + std::string(command) +
               "` is not available");
}

// Obtains one parameter; the first that cannot be obtained ends the call before the body runs.
#define NV_PARAM(var, expr)          \
  auto var##_result = (expr);        \
  if (!var##_result) return var##_result.take_error(); \
  auto& var = var##_result.value()

// NV_STATE(state, engine_state, "x") declares state_ptr_result, state_ptr and finally state, a
// reference to the managed value itself. It expands to several statements, so it needs a braced
// block, and it relies on the adapter's dispatcher parameter being called d. The command text
// passed in serves the error message alone and has to be kept equal to the entry's name by hand.
#define NV_STATE(var, getter, cmd) \
  NV_PARAM(var##_ptr, d.getter(cmd)); \
  auto& var = *var##_ptr

using namespace commands;

// The size is written out: a 36th entry does not compile until it is raised, while removing an
// entry without lowering it leaves a last element with an empty name and a null body, which a
// lookup of the empty name would find. The lambdas capture nothing, which lets them convert to the
// plain function pointer of CommandBody.
constexpr std::array<CommandEntry, 35> kCommands{{
    {"start_engine", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       // Parameters are obtained in the order written, so when both states are absent the error
       // names `state`, not `account`.
       NV_STATE(state, engine_state, "start_engine");
       NV_STATE(account, account_state, "start_engine");
       return start_engine(state, account);
     }},
    {"stop_engine", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(state, engine_state, "stop_engine");
       NV_STATE(account, account_state, "stop_engine");
       return stop_engine(d.app(), state, account);
     }},
    {"select_input_device", Runs::Async,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "select_input_device");
       // name refers to the string inside name_result, a local of this adapter, so it stays valid
       // until the body returns but not beyond.
       NV_PARAM(name, a.string("name"));
       return select_input_device(state, name);
     }},
    {"start_receive", Runs::Async,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "start_receive");
       // The key is the page's camelCase spelling; an argument sent as input_device would be
       // reported missing.
       NV_PARAM(input_device, a.string("inputDevice"));
       return start_receive(state, input_device);
     }},
    {"stop_receive", Runs::Sync,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(state, engine_state, "stop_receive");
       return stop_receive(state);
     }},
    {"get_metrics", Runs::Sync,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(state, engine_state, "get_metrics");
       return get_metrics(state);
     }},
    {"set_enabled", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "set_enabled");
       NV_PARAM(enabled, a.boolean("enabled"));
       return set_enabled(state, enabled);
     }},
    {"set_strength", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "set_strength");
       NV_PARAM(strength, a.string("strength"));
       return set_strength(state, strength);
     }},
    {"test_record", Runs::Async,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "test_record");
       NV_STATE(recording, recording_state, "test_record");
       NV_PARAM(device_name, a.string("deviceName"));
       NV_PARAM(duration_secs, a.number_f64("durationSecs"));  // bounded by the body before narrowing
       NV_PARAM(strength, a.string("strength"));
       return test_record(state, recording, device_name, duration_secs, strength);
     }},
    {"test_play_original", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(recording, recording_state, "test_play_original");
       return test_play_original(recording);
     }},
    {"test_play_cleaned", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(recording, recording_state, "test_play_cleaned");
       return test_play_cleaned(recording);
     }},
    {"test_has_recording", Runs::Sync,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(recording, recording_state, "test_has_recording");
       return test_has_recording(recording);
     }},
    {"list_input_devices", Runs::Sync, [](Dispatcher&, const Args&) { return list_input_devices(); }},
    {"list_virtual_input_devices", Runs::Sync,
     [](Dispatcher&, const Args&) { return list_virtual_input_devices(); }},
    {"list_output_devices", Runs::Sync, [](Dispatcher&, const Args&) { return list_output_devices(); }},
    {"virtual_driver_status", Runs::Sync,
     [](Dispatcher& d, const Args&) { return virtual_driver_status(d.app()); }},
    {"install_virtual_driver", Runs::Async,
     [](Dispatcher& d, const Args&) { return install_virtual_driver(d.app()); }},
    {"system_mic_status", Runs::Sync, [](Dispatcher&, const Args&) { return system_mic_status(); }},
    {"system_mic_set", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "system_mic_set");
       NV_PARAM(enabled, a.boolean("enabled"));
       return system_mic_set(d.app(), state, enabled);
     }},
    {"voicelock_status", Runs::Sync,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(state, engine_state, "voicelock_status");
       return voicelock_status(state);
     }},
    {"voicelock_set_enabled", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(state, engine_state, "voicelock_set_enabled");
       NV_PARAM(enabled, a.boolean("enabled"));
       return voicelock_set_enabled(state, enabled);
     }},
    {"voicelock_download_model", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(state, engine_state, "voicelock_download_model");
       return voicelock_download_model(d.app(), state);
     }},
    {"start_calibration", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(cancel, cancel_state, "start_calibration");
       NV_PARAM(device_name, a.string("deviceName"));
       return start_calibration(d.app(), cancel, device_name);
     }},
    {"cancel_calibration", Runs::Sync,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(cancel, cancel_state, "cancel_calibration");
       return cancel_calibration(cancel);
     }},
    {"get_last_calibration", Runs::Sync,
     [](Dispatcher& d, const Args&) { return get_last_calibration(d.app()); }},
    {"install_update", Runs::Async, [](Dispatcher& d, const Args&) { return install_update(d.app()); }},
    {"autostart_get", Runs::Sync, [](Dispatcher& d, const Args&) { return autostart_get(d.app()); }},
    {"autostart_set", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       // No managed state is involved, so only a missing or non-boolean argument can refuse this
       // call before the body.
       NV_PARAM(enabled, a.boolean("enabled"));
       return autostart_set(d.app(), enabled);
     }},
    {"tray_set_state", Runs::Sync,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_PARAM(on, a.boolean("on"));
       return tray_set_state(d.app(), on);
     }},
    {"started_minimized", Runs::Sync, [](Dispatcher& d, const Args&) { return started_minimized(d.app()); }},
    {"account_status", Runs::Sync,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(account, account_state, "account_status");
       return account_status(account);
     }},
    {"account_login", Runs::Async,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(account, account_state, "account_login");
       NV_PARAM(email, a.string("email"));
       NV_PARAM(password, a.string("password"));
       return account_login(account, email, password);
     }},
    {"account_register", Runs::Async,
     [](Dispatcher& d, const Args& a) -> Result<Json> {
       NV_STATE(account, account_state, "account_register");
       NV_PARAM(email, a.string("email"));
       NV_PARAM(password, a.string("password"));
       // An absent or null referral reaches the body as an empty optional, whereas a number here
       // refuses the registration.
       NV_PARAM(referral, a.optional_string("referral"));
       return account_register(account, email, password, referral);
     }},
    {"account_logout", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(account, account_state, "account_logout");
       return account_logout(account);
     }},
    {"account_referral", Runs::Async,
     [](Dispatcher& d, const Args&) -> Result<Json> {
       NV_STATE(account, account_state, "account_referral");
       return account_referral(account);
     }},
}};

#undef NV_STATE
#undef NV_PARAM

// Hands out a borrowed pointer without taking a share in the ownership, so the ManagedState has to
// keep the value alive until the body using it has ended.
template <typename T>
Result<T*> managed(const std::shared_ptr<T>& p, std::string_view command, std::string_view param) {
  if (!p) return not_managed(command, param);
  return p.get();
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// A linear scan in which the first match wins, so names must stay unique. The returned pointer
// leads into the static table and remains valid in tasks that run later.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

Result<EngineState*> Dispatcher::engine_state(std::string_view command) const {
  return managed(state_.state, command, "state");
}
// The text `recordingState` appears only in the error; the member read is state_.recording.
Result<RecordingState*> Dispatcher::recording_state(std::string_view command) const {
  return managed(state_.recording, command, "recordingState");
}
Result<CalibrationCancelFlag*> Dispatcher::cancel_state(std::string_view command) const {
  return managed(state_.cancel, command, "cancelState");
}
Result<account::AccountState*> Dispatcher::account_state(std::string_view command) const {
  return managed(state_.account, command, "account");
}

// A true result says only that the name is known: missing state, a bad argument and a failing body
// are all reported through the resolver.
bool Dispatcher::dispatch(Call& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  // The body runs on the caller's thread, and the caller waits for it and for the resolver. A
  // command that may take long belongs under Runs::Async.
  if (entry->runs == Runs::Sync) {
    Args args(entry->name, call.args);
    call.resolve(Reply::from(entry->body(*this, args)));
    return true;
  }
  // The caller's call is moved from here on and must not be answered again. Sharing the moved call
  // keeps the lambda copyable without duplicating the arguments or the resolver.
  auto task = std::make_shared<Call>(std::move(call));
  // The task keeps this and, through it, the app and state references, so the dispatcher and what
  // it refers to must outlive the queued tasks.
  runtime_.spawn([this, entry, task] {
    // Args holds a reference to the JSON, so it is built here over the task's own copy; one built
    // over call.args before the move would look at a moved-from value.
    Args args(entry->name, task->args);
    task->resolve(Reply::from(entry->body(*this, args)));
  });
  return true;
}

}  // namespace nuvela::app
