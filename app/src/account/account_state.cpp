/*
 * Keeps the logged-in account in memory and in step with account.json. Start-up reads the file
 * into stored_; a login writes the file through save_account and then swaps the memory copy with
 * replace_stored, while forget does both under account_lock_. That lock guards stored_ alone and
 * session_lock_ guards session_start_ alone. The folder, service and protector are const after
 * construction, so they are read without a lock.
 */
#include "app/src/account/account_state.h"

#include <sys/stat.h>

#include "platform/core/atomic_file.h"
#include "platform/core/log.h"

namespace nuvela::account {

std::string AccountStatus::serialize() const {
  // Assembled by hand because json_text sorts keys, which would put "email" before "logged_in".
  // json_text still quotes and escapes the address, so a"b is written as "a\"b".
  return std::string("{\"logged_in\":") + (logged_in ? "true" : "false") +
         ",\"email\":" + (email ? json_text(*email) : "null") + "}";
}

nlohmann::ordered_json AccountStatus::to_json() const {
  nlohmann::ordered_json j;
  j["logged_in"] = logged_in;
  // Both branches are spelled as ordered_json to give the conditional one type; without an e-mail
  // the member stays, as null.
  j["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  return j;
}

AccountState::AccountState(std::filesystem::path app_dir, Service service,
                           std::shared_ptr<const keyring::TokenProtector> protector,
                           std::optional<StoredAccount> stored)
    : app_dir_(std::move(app_dir)),
      service_(std::move(service)),
      protector_(std::move(protector)),
      stored_(std::move(stored)) {}

std::optional<std::string> AccountState::token() const {
  std::lock_guard lock(account_lock_);
  if (!stored_) return std::nullopt;
  return stored_->token;
}

AccountStatus AccountState::status() const {
  std::lock_guard lock(account_lock_);
  if (!stored_) return {};
  return {true, stored_->email};
}

void AccountState::replace_stored(StoredAccount account) {
  std::lock_guard lock(account_lock_);
  stored_ = std::move(account);
}

void AccountState::forget() {
  std::lock_guard lock(account_lock_);
  // Runs with account_lock_ held, which works because save_account uses only the const members. If
  // it called token() or status(), it would lock the same non-recursive mutex again.
  save_account(*this, std::nullopt);
  stored_.reset();
}

void AccountState::set_session_start(SessionStart start) {
  std::lock_guard lock(session_lock_);
  session_start_ = start;
}

std::optional<SessionStart> AccountState::take_session_start() {
  std::lock_guard lock(session_lock_);
  // Copy and reset share one lock hold, so of two concurrent callers only one gets the record and
  // the other gets none.
  auto taken = session_start_;
  session_start_.reset();
  return taken;
}

std::shared_ptr<AccountState> load_account_state(std::filesystem::path app_dir, Service service,
                                                 std::shared_ptr<const keyring::TokenProtector> protector) {
  std::optional<StoredAccount> stored;
  // Uses app_dir and protector before they are moved from below; protector must not be null. A
  // missing, unreadable or refused file simply gives a logged-out state.
  auto read = StoredAccount::read(app_dir / kAccountFileName, *protector);
  if (read.ok()) stored = std::move(read.value());
  return std::make_shared<AccountState>(std::move(app_dir), std::move(service), std::move(protector),
                                        std::move(stored));
}

std::shared_ptr<AccountState> load_program_account_state(std::filesystem::path app_dir, Service service) {
  return load_account_state(std::move(app_dir), std::move(service),
                            std::make_shared<keyring::TokenProtector>(keyring::secret_service_key_store()));
}

AccountStatus account_status(const AccountState& state) { return state.status(); }

void save_account(const AccountState& state, const std::optional<StoredAccount>& account) {
  // A folder that cannot be created shows up later as a failed write, which is logged.
  std::error_code ignored;
  std::filesystem::create_directories(state.app_dir(), ignored);
  std::filesystem::path file = state.account_file();
  if (!account) {
    std::filesystem::remove(file, ignored);
    return;
  }
  ::chmod(state.app_dir().c_str(), 0700);  // the folder that holds the account is the user's alone
  auto warn = [](const std::string& why) {
    NV_WARN(kLogTarget, std::string("Écriture de ") + kAccountFileName + " impossible : " + why);
  };
  // Without the Secret Service the token is not written at all, never in clear.
  auto text = account->serialize(state.protector());
  if (!text.ok()) return warn(text.error().chain());
  Status written = write_file_atomically(file, text.value(), 0600);
  if (!written.ok()) {
    const Error& e = written.error();
    warn(e.cause() ? e.cause()->message() : e.message());
  }
}

void forget_account(AccountState& state) { state.forget(); }

}  // namespace nuvela::account
