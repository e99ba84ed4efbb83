/*
 * Declares commands that put the sound system's answers into JSON; the listings take no program
 * state.
 */
#pragma once
// Device lists, the virtual driver and the system microphone.
#include "app/src/app_handle.h"
#include "app/src/json.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

using app::AppHandle;
using app::EngineState;
using app::Json;

Result<Json> list_input_devices();
Result<Json> list_virtual_input_devices();
Result<Json> list_output_devices();
Result<Json> virtual_driver_status(AppHandle& app);
Result<Json> install_virtual_driver(AppHandle& app);
Result<Json> system_mic_status();
// Answers a fixed error text whatever `enabled` is, leaving the engine alone.
Result<Json> system_mic_set(AppHandle& app, EngineState& state, bool enabled);

}  // namespace nuvela::commands
