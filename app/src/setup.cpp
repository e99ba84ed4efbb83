#include "app/src/setup.h"

#include "app/src/account/account_state.h"

namespace nuvela::app {

Status setup(ShellApp& app, ManagedState& state) {
  // The tray icon and its menu, and the engine supervisor, start here (before the window shows).

  if (!app.started_minimized()) app.show_main_window();

  // The update check starts here.

  if (Status s = load_account_state(app, state); !s) return s;

  // Then the system microphone setting and the Voice Lock model and voiceprint.
  return {};
}

Status load_account_state(AppHandle& app, ManagedState& state) {
  auto dir = app.app_data_dir();
  if (!dir) return dir.take_error();
  state.account = account::load_program_account_state(dir.value());
  return {};
}

}  // namespace nuvela::app
