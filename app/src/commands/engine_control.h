/*
 * Declares the page's controls over one shared EngineState, whose lock serialises them. A session
 * runs from start_engine, which notes the counters it is measured from, to stop_engine, which
 * reports it.
 */
#pragma once
// The page's switch, microphone, strength, meters and receive pipeline.
#include <string>

#include "app/src/app_handle.h"
#include "app/src/json.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

using app::AppHandle;
using app::EngineState;
using app::Json;

Result<Json> start_engine(EngineState& state, account::AccountState& account);
Result<Json> stop_engine(AppHandle& app, EngineState& state, account::AccountState& account);
Result<Json> select_input_device(EngineState& state, const std::string& name);
Result<Json> start_receive(EngineState& state, const std::string& input_device);
Result<Json> stop_receive(EngineState& state);
Result<Json> get_metrics(EngineState& state);
Result<Json> set_enabled(EngineState& state, bool enabled);
// An unknown strength name is refused before the lock is taken, so the current strength stays.
Result<Json> set_strength(EngineState& state, const std::string& strength);

}  // namespace nuvela::commands
