// Update install and the start at log-in, over the program's updater.
#include "app/src/commands/updates.h"
#include "app/src/updater.h"

namespace nuvela::commands {

// Returns only when the update could not be installed; on success the new program has taken
// this process's place.
Result<Json> install_update(AppHandle&) {
  Status installed = updater::install_update(updater::UpdaterSettings::from_build());
  if (!installed.ok()) return installed.take_error();
  return Json(nullptr);
}

Result<Json> autostart_get(AppHandle&) { return Json(updater::autostart_get()); }

Result<Json> autostart_set(AppHandle&, bool enabled) {
  auto state = updater::autostart_set(enabled);
  if (!state.ok()) return state.take_error();
  return Json(state.value());
}

}  // namespace nuvela::commands
