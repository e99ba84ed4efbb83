// Commands whose bodies are not written yet. Each answers "not available yet"; a body moves out
// of this file into its own when it is written.
#include "app/src/commands/account.h"
#include "app/src/commands/calibration.h"
#include "app/src/commands/devices.h"
#include "app/src/commands/engine_control.h"
#include "app/src/commands/test_recording.h"
#include "app/src/commands/updates.h"
#include "app/src/commands/voicelock.h"

namespace nuvela::commands {
namespace {
Error not_yet() { return Error("not available yet"); }
}  // namespace

Result<Json> start_engine(EngineState&, account::AccountState&) { return not_yet(); }
Result<Json> stop_engine(AppHandle&, EngineState&, account::AccountState&) { return not_yet(); }
Result<Json> select_input_device(EngineState&, const std::string&) { return not_yet(); }
Result<Json> start_receive(EngineState&, const std::string&) { return not_yet(); }
Result<Json> stop_receive(EngineState&) { return not_yet(); }
Result<Json> get_metrics(EngineState&) { return not_yet(); }
Result<Json> set_enabled(EngineState&, bool) { return not_yet(); }
Result<Json> set_strength(EngineState&, const std::string&) { return not_yet(); }

Result<Json> test_record(EngineState&, RecordingState&, const std::string&, float, const std::string&) {
  return not_yet();
}
Result<Json> test_play_original(RecordingState&) { return not_yet(); }
Result<Json> test_play_cleaned(RecordingState&) { return not_yet(); }
Result<Json> test_has_recording(RecordingState&) { return not_yet(); }

Result<Json> list_input_devices() { return not_yet(); }
Result<Json> list_virtual_input_devices() { return not_yet(); }
Result<Json> list_output_devices() { return not_yet(); }
Result<Json> virtual_driver_status(AppHandle&) { return not_yet(); }
Result<Json> install_virtual_driver(AppHandle&) { return not_yet(); }
Result<Json> system_mic_status() { return not_yet(); }
Result<Json> system_mic_set(AppHandle&, EngineState&, bool) { return not_yet(); }

Result<Json> voicelock_status(EngineState&) { return not_yet(); }
Result<Json> voicelock_set_enabled(EngineState&, bool) { return not_yet(); }
Result<Json> voicelock_download_model(AppHandle&, EngineState&) { return not_yet(); }

Result<Json> start_calibration(AppHandle&, CalibrationCancelFlag&, const std::string&) { return not_yet(); }
Result<Json> cancel_calibration(CalibrationCancelFlag&) { return not_yet(); }
Result<Json> get_last_calibration(AppHandle&) { return not_yet(); }

Result<Json> install_update(AppHandle&) { return not_yet(); }
Result<Json> autostart_get(AppHandle&) { return not_yet(); }
Result<Json> autostart_set(AppHandle&, bool) { return not_yet(); }

Result<Json> account_status(account::AccountState&) { return not_yet(); }
Result<Json> account_login(account::AccountState&, const std::string&, const std::string&) { return not_yet(); }
Result<Json> account_register(account::AccountState&, const std::string&, const std::string&,
                              const std::optional<std::string>&) {
  return not_yet();
}
Result<Json> account_logout(account::AccountState&) { return not_yet(); }
Result<Json> account_referral(account::AccountState&) { return not_yet(); }

}  // namespace nuvela::commands
