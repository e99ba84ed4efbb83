/*
 * Passes the tray state to the app handle, returning its error or null, and reads its start flag.
 */
#include "app/src/commands/window_state.h"

namespace nuvela::commands {

Result<Json> tray_set_state(AppHandle& app, bool on) {
  Status s = app.update_tray(on);
  if (!s) return s.take_error();
  return Json();
}

Result<Json> started_minimized(AppHandle& app) { return Json(app.started_minimized()); }

}  // namespace nuvela::commands
