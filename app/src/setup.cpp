#include "app/src/setup.h"

namespace nuvela::app {

Status setup(ShellApp& app, ManagedState& state) {
  // The tray icon and its menu, and the engine supervisor, start here (before the window shows).

  if (!app.started_minimized()) app.show_main_window();

  // Then the update check, the stored account (registered as state.account), the system
  // microphone setting and the Voice Lock model and voiceprint.
  (void)state;
  return {};
}

}  // namespace nuvela::app
