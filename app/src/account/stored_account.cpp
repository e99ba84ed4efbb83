// account.json. Written form: {"token":<sealed token>,"email":<e-mail>}, compact, no final
// newline. Read forms: an object whose "token" and "email" are strings (any order, other members
// skipped) or an array of exactly two strings, token first; the token sealed or plain. Refused:
// a byte-order mark, a member given twice, anything but blanks after the value, a sealed token
// that does not open for this user, and a token holding CR, LF or NUL (it could never go out as
// one header line).
#include <fstream>
#include <sstream>

#include "app/src/account/account_state.h"
#include "platform/core/json_strict.h"
#include "platform/net/http_client.h"

namespace nuvela::account {
namespace {

Error refused(const std::string& why) { return Error("invalid type: " + why + ", expected struct StoredAccount"); }

}  // namespace

Result<StoredAccount> StoredAccount::parse(std::string_view text, const keyring::TokenProtector& protector) {
  auto value = json::parse_strict(text);
  if (!value) return refused("not strict JSON");
  const nlohmann::ordered_json* token = nullptr;
  const nlohmann::ordered_json* email = nullptr;
  if (value->is_object()) {
    auto t = value->find("token");
    auto e = value->find("email");
    if (t == value->end() || e == value->end()) return refused("missing member");
    token = &*t;
    email = &*e;
  } else if (value->is_array()) {
    if (value->size() != 2) return refused("array of " + std::to_string(value->size()));
    token = &(*value)[0];
    email = &(*value)[1];
  } else {
    return refused("not an object");
  }
  if (!token->is_string() || !email->is_string()) return refused("member not a string");

  StoredAccount account;
  const auto& stored_token = token->get_ref<const std::string&>();
  if (keyring::TokenProtector::is_sealed(stored_token)) {
    auto opened = protector.unprotect(stored_token);
    if (!opened.ok()) return refused("token cannot be unsealed");
    account.token = std::move(opened.value());
  } else {
    account.token = stored_token;
  }
  if (!net::header_safe(account.token)) return refused("token with a line break");
  account.email = email->get<std::string>();
  return account;
}

Result<StoredAccount> StoredAccount::read(const std::filesystem::path& file, const keyring::TokenProtector& protector) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("cannot read " + file.string() + ", expected struct StoredAccount");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("cannot read " + file.string() + ", expected struct StoredAccount");
  return parse(text.str(), protector);
}

Result<std::string> StoredAccount::serialize(const keyring::TokenProtector& protector) const {
  auto sealed = protector.protect(token);
  if (!sealed.ok()) return sealed.take_error();
  return "{\"token\":" + json_text(sealed.value()) + ",\"email\":" + json_text(email) + "}";
}

}  // namespace nuvela::account
