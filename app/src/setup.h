#pragma once
// The one-time set-up once the window exists (hidden): everything the program starts beside the
// page. Runs on the main thread before any page call is handled.
#include "app/src/managed_state.h"
#include "app/src/shell_app.h"

namespace nuvela::app {

Status setup(ShellApp& app, ManagedState& state);

}  // namespace nuvela::app
