#pragma once
// The account client's managed state: who is logged in at the vendor's service (kept across
// restarts in account.json, with the token sealed for the current user) and the start record of
// the processing session that is running. Two independent locks, never held together and never
// held while a request runs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/account/service.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/keyring/token_protector.h"

namespace nuvela::account {

inline constexpr const char* kLogTarget = "nuvela::account";
inline constexpr const char* kAccountFileName = "account.json";

struct StoredAccount {
  std::string token;  // plain bearer token, in memory only
  std::string email;

  // Reads account.json (see stored_account.cpp for the accepted forms). Errors name
  // "struct StoredAccount"; callers discard them.
  static Result<StoredAccount> read(const std::filesystem::path& file, const keyring::TokenProtector& protector);
  static Result<StoredAccount> parse(std::string_view text, const keyring::TokenProtector& protector);
  // The written form, {"token":<sealed>,"email":...}, with the token sealed.
  Result<std::string> serialize(const keyring::TokenProtector& protector) const;

  bool operator==(const StoredAccount&) const = default;
};

struct SessionStart {
  uint64_t dropped_frames_at_start = 0;
  uint64_t underruns_at_start = 0;
  Instant started;
};

struct AccountStatus {
  bool logged_in = false;
  std::optional<std::string> email;

  // {"logged_in":false,"email":null}: members in this order, compact.
  std::string serialize() const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const AccountStatus&) const = default;
};

class AccountState {
 public:
  AccountState(std::filesystem::path app_dir, Service service, std::shared_ptr<const keyring::TokenProtector> protector,
               std::optional<StoredAccount> stored = std::nullopt);

  const std::filesystem::path& app_dir() const { return app_dir_; }
  std::filesystem::path account_file() const { return app_dir_ / kAccountFileName; }
  const Service& service() const { return service_; }
  const keyring::TokenProtector& protector() const { return *protector_; }

  // A copy of the stored token, none when logged out (account lock held for the copy only).
  std::optional<std::string> token() const;
  AccountStatus status() const;
  // Replaces the stored account (after the file was written).
  void replace_stored(StoredAccount account);
  // Deletes account.json and empties the stored account, under the account lock.
  void forget();

  // The open session's start record (session lock held for the swap only).
  void set_session_start(SessionStart start);
  std::optional<SessionStart> take_session_start();

 private:
  const std::filesystem::path app_dir_;
  const Service service_;
  const std::shared_ptr<const keyring::TokenProtector> protector_;
  mutable std::mutex account_lock_;
  std::optional<StoredAccount> stored_;
  mutable std::mutex session_lock_;
  std::optional<SessionStart> session_start_;
};

// Builds the state of the process: the account read from `app_dir`/account.json (or none).
std::shared_ptr<AccountState> load_account_state(std::filesystem::path app_dir, Service service,
                                                 std::shared_ptr<const keyring::TokenProtector> protector);
// The program's state: the Secret Service as key store, and the build's service origin unless a
// test gives another service.
std::shared_ptr<AccountState> load_program_account_state(std::filesystem::path app_dir, Service service = {});

AccountStatus account_status(const AccountState& state);
// Writes account.json (token sealed) or, given nothing, deletes it. Never fails towards the
// caller: a failed write logs one warning and leaves the previous file.
void save_account(const AccountState& state, const std::optional<StoredAccount>& account);
void forget_account(AccountState& state);

}  // namespace nuvela::account
