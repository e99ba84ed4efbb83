/*
 * Declares the account command bodies, which share one AccountState and answer with JSON or an
 * error. Where login and register succeed they answer the resulting status, so the page can
 * refresh from that reply without asking for the status again.
 */
#pragma once
// The account commands: status, log in, register, log out, invitations.
#include <optional>
#include <string>

#include "app/src/json.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

using app::Json;

Result<Json> account_status(account::AccountState& account);
Result<Json> account_login(account::AccountState& account, const std::string& email, const std::string& password);
Result<Json> account_register(account::AccountState& account, const std::string& email, const std::string& password,
                              const std::optional<std::string>& referral);
Result<Json> account_logout(account::AccountState& account);
Result<Json> account_referral(account::AccountState& account);

}  // namespace nuvela::commands
