#pragma once
// Update install and the start at log-in.
#include "app/src/app_handle.h"
#include "app/src/json.h"

namespace nuvela::commands {

using app::AppHandle;
using app::Json;

Result<Json> install_update(AppHandle& app);
Result<Json> autostart_get(AppHandle& app);
Result<Json> autostart_set(AppHandle& app, bool enabled);

}  // namespace nuvela::commands
