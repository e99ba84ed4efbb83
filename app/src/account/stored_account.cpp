// account.json. Written form: {"token":<sealed token>,"email":<e-mail>}, compact, no final
// newline. Read forms: an object whose "token" and "email" are strings (any order, other members
// skipped) or an array of exactly two strings, token first; the token sealed or plain. Refused:
// a byte-order mark, a member given twice, anything but blanks after the value, a sealed token
// that does not open for this user, and a token holding CR, LF or NUL (it could never go out as
// one header line).
#include <fstream>
#include <sstream>
#include <vector>

#include "app/src/account/account_state.h"
#include "platform/net/http_client.h"

namespace nuvela::account {
namespace {

Error refused(const std::string& why) { return Error("invalid type: " + why + ", expected struct StoredAccount"); }

// Parses strictly: nlohmann skips a byte-order mark and keeps the last of two equal keys, both of
// which the file must not get away with.
std::optional<nlohmann::json> parse_strict(std::string_view text, std::string& why) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    why = "byte-order mark";
    return std::nullopt;
  }
  std::vector<std::vector<std::string>> keys;  // the keys seen, per open object
  bool duplicate = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    else if (event == E::object_end && !keys.empty()) keys.pop_back();
    else if (event == E::key && !keys.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      for (const auto& seen : keys.back()) duplicate |= seen == k;
      keys.back().push_back(k);
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) {
    why = "not JSON";
    return std::nullopt;
  }
  if (duplicate) {
    why = "duplicate member";
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<StoredAccount> StoredAccount::parse(std::string_view text, const keyring::TokenProtector& protector) {
  std::string why;
  auto value = parse_strict(text, why);
  if (!value) return refused(why);
  const nlohmann::json* token = nullptr;
  const nlohmann::json* email = nullptr;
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
