/*
 * Turns credentials into a stored account and back into a logged-out state. Login and registration
 * share sign_in: post the body, parse the reply, let apply_login_reply check and store it, then
 * read the status back. Logout and the referral request first copy the token out of the state, so
 * no lock is held while the request runs.
 */
#include "app/src/account/login.h"

#include "platform/net/http_client.h"

namespace nuvela::account {
namespace {

inline constexpr const char* kLoginFirstText = "connectez-vous pour inviter un ami";

// Decodes the UTF-8 sequence at `i` (which the JSON layer has already checked) and its length.
char32_t code_point_at(const std::string& s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 for two bytes, 1110 for three, 11110 for four.
  // Anything else counts as one, so a scan advances on every step. E2 80 83 gives length 3 and
  // starts from 0x02; adding six bits per following byte makes 0x80, then 0x2003, a white space.
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the string is taken as a single byte, so the loop below stays
  // inside it.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks forward only, since sequence lengths are read from lead bytes. `end` moves past each
// non-white character, so inner blanks are kept: " ab c " gives begin 1, end 5 and "ab c". With
// nothing but white space, begin and end meet at the size and the result is empty.
std::string trim_white_space(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!is_white_space(code_point_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len;
    bool white = is_white_space(code_point_at(s, i, len));
    i += len;
    if (!white) end = i;
  }
  return s.substr(begin, end - begin);
}

Result<AccountStatus> sign_in(AccountState& state, const char* path, const nlohmann::json& body,
                              const std::string& email) {
  // No token goes along, even if an account is already stored. Until apply_login_reply succeeds
  // the state is untouched, so a failed attempt leaves an earlier login in place.
  auto outcome = state.service().call("POST", path, std::nullopt, json_text(body));
  if (!outcome.ok()) return Error(server_error_message(outcome.error()));
  auto reply = parse_reply(outcome.value().body);
  if (!reply) return Error(kInvalidReplyText);
  Status applied = apply_login_reply(state, *reply, email);
  if (!applied.ok()) return applied.take_error();
  // Read back from the state because the stored e-mail may be the profile's rather than the typed
  // one.
  return account_status(state);
}

}  // namespace

std::optional<std::string> referral_member(const std::optional<std::string>& referral) {
  if (!referral) return std::nullopt;
  std::string trimmed = trim_white_space(*referral);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Status apply_login_reply(AccountState& state, const nlohmann::json& reply, const std::string& typed_email) {
  // All checks come before the first change, so a refused reply alters neither the file nor the
  // memory copy.
  if (!reply.is_object()) return Error(kInvalidReplyText);
  auto token = reply.find("token");
  if (token == reply.end() || !token->is_string()) return Error(kInvalidReplyText);
  const auto& text = token->get_ref<const std::string&>();
  // A token that cannot go out as one header line is as unusable as a missing one.
  if (text.empty() || !net::header_safe(text)) return Error(kInvalidReplyText);

  StoredAccount account{text, typed_email};
  // The e-mail at "/profile/email" when it is a string, even an empty one.
  auto profile = reply.find("profile");
  if (profile != reply.end() && profile->is_object()) {
    auto email = profile->find("email");
    if (email != profile->end() && email->is_string()) account.email = email->get<std::string>();
  }
  // Must come before replace_stored, which moves `account` away. When the write fails, the login
  // still holds for this run.
  save_account(state, account);  // outside the account lock; a failure is only logged
  state.replace_stored(std::move(account));
  return ok_status();
}

Result<AccountStatus> login(AccountState& state, const std::string& email, const std::string& password) {
  nlohmann::json body = {{"email", email}, {"password", password}};
  return sign_in(state, "/api/login", body, email);
}

Result<AccountStatus> register_account(AccountState& state, const std::string& email, const std::string& password,
                                       const std::optional<std::string>& referral) {
  auto ref = referral_member(referral);
  // "ref" is sent in either case: " AB12 " goes out as "AB12", while an absent or blank referral
  // goes out as null.
  nlohmann::json body = {{"email", email}, {"password", password}, {"ref", ref ? nlohmann::json(*ref) : nullptr}};
  return sign_in(state, "/api/register", body, email);
}

AccountStatus logout(AccountState& state) {
  // The token has to be read before forget_account clears it. The call blocks until the service
  // answers or the request times out, and only then is the local account dropped.
  if (auto token = state.token()) (void)state.service().call("POST", "/api/logout", token, std::nullopt);
  forget_account(state);
  return account_status(state);
}

Result<nlohmann::json> fetch_referral(const AccountState& state) {
  auto token = state.token();
  if (!token) return Error(kLoginFirstText);
  auto outcome = state.service().call("GET", "/api/referral", token, std::nullopt);
  if (!outcome.ok()) return Error(server_error_message(outcome.error()));
  auto reply = parse_reply(outcome.value().body);
  if (!reply) return Error(kInvalidReplyText);
  // The explicit move avoids copying the whole document, as `*reply` is not a local variable that
  // would be moved implicitly.
  return std::move(*reply);
}

}  // namespace nuvela::account
