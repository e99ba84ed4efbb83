// The account commands over the account client: each answers the account status, or the
// service's failure text as it stands.
#include "app/src/account/account_state.h"
#include "app/src/account/login.h"
#include "app/src/commands/account.h"

namespace nuvela::commands {

Result<Json> account_login(account::AccountState& account, const std::string& email, const std::string& password) {
  auto status = account::login(account, email, password);
  if (!status.ok()) return status.take_error();
  return status->to_json();
}

Result<Json> account_register(account::AccountState& account, const std::string& email, const std::string& password,
                              const std::optional<std::string>& referral) {
  auto status = account::register_account(account, email, password, referral);
  if (!status.ok()) return status.take_error();
  return status->to_json();
}

Result<Json> account_logout(account::AccountState& account) { return account::logout(account).to_json(); }

// The dispatcher runs this body as a task of its own, so the request may block it.
Result<Json> account_referral(account::AccountState& account) {
  auto reply = account::fetch_referral(account);
  if (!reply.ok()) return reply.take_error();
  return Json(std::move(reply.value()));
}

}  // namespace nuvela::commands
