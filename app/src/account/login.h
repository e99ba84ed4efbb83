#pragma once
// The account commands' bodies: log in, register (with an optional referral code), log out, and
// the invitation record. Failures carry the French text that the page shows.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/account/account_state.h"

namespace nuvela::account {

Result<AccountStatus> login(AccountState& state, const std::string& email, const std::string& password);
Result<AccountStatus> register_account(AccountState& state, const std::string& email, const std::string& password,
                                       const std::optional<std::string>& referral);
// Tells the service when logged in (outcome ignored), then forgets the account. Never fails.
AccountStatus logout(AccountState& state);
// The service's invitation record, unchanged; "connectez-vous pour inviter un ami" when logged out.
Result<nlohmann::json> fetch_referral(const AccountState& state);

// Stores the account that a login or registration reply carries.
Status apply_login_reply(AccountState& state, const nlohmann::json& reply, const std::string& typed_email);

// The referral as the registration body carries it: trimmed of Unicode white space; none when
// absent or nothing is left.
std::optional<std::string> referral_member(const std::optional<std::string>& referral);

}  // namespace nuvela::account
