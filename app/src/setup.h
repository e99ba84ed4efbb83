#pragma once
// The one-time set-up once the window exists (hidden): everything the program starts beside the
// page. Runs on the main thread before any page call is handled.
#include "app/src/account/service.h"
#include "app/src/managed_state.h"
#include "app/src/shell_app.h"

namespace nuvela::app {

// `account_service`: where the account requests go (the build's service unless a test says).
Status setup(ShellApp& app, ManagedState& state, const account::Service& account_service = {});

// Registers the account state with the account stored in the app-data folder (none when the file
// is missing or not accepted). Fails only when there is no app-data folder.
Status load_account_state(AppHandle& app, ManagedState& state);

}  // namespace nuvela::app
