/*
 * Answers the current account status as JSON, adding no failure of its own.
 */
#include "app/src/account/account_state.h"
#include "app/src/commands/account.h"

namespace nuvela::commands {

Result<Json> account_status(account::AccountState& account) { return account::account_status(account).to_json(); }

}  // namespace nuvela::commands
