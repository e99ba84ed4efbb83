#pragma once
// The tray state the page reports, and whether the program started hidden.
#include "app/src/app_handle.h"
#include "app/src/json.h"

namespace nuvela::commands {

using app::AppHandle;
using app::Json;

Result<Json> tray_set_state(AppHandle& app, bool on);
Result<Json> started_minimized(AppHandle& app);

}  // namespace nuvela::commands
