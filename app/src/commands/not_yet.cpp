// Commands whose bodies are not written yet. Each answers "not available yet"; a body moves out
// of this file into its own when it is written.
#include "app/src/commands/account.h"
#include "app/src/commands/updates.h"

namespace nuvela::commands {
namespace {
Error not_yet() { return Error("not available yet"); }
}  // namespace

Result<Json> install_update(AppHandle&) { return not_yet(); }
Result<Json> autostart_get(AppHandle&) { return not_yet(); }
Result<Json> autostart_set(AppHandle&, bool) { return not_yet(); }

Result<Json> account_status(account::AccountState&) { return not_yet(); }
Result<Json> account_login(account::AccountState&, const std::string&, const std::string&) { return not_yet(); }
Result<Json> account_register(account::AccountState&, const std::string&, const std::string&,
                              const std::optional<std::string>&) {
  return not_yet();
}
Result<Json> account_logout(account::AccountState&) { return not_yet(); }
Result<Json> account_referral(account::AccountState&) { return not_yet(); }

}  // namespace nuvela::commands
