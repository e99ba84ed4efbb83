#pragma once
// Seals the account token for the current user: a random 256-bit key kept by the key store
// (created at the first seal) and an authenticated secret box with a fresh nonce. The sealed form
// is "nv1:" followed by base64 of nonce and box; a colon never occurs in a bearer token, so a
// sealed token is told from a plain one by that prefix.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/keyring/key_store.h"

namespace nuvela::keyring {

class TokenProtector {
 public:
  explicit TokenProtector(std::shared_ptr<KeyStore> keys);

  static bool is_sealed(std::string_view stored);
  // Fails when the key store cannot be reached or refuses the new key; the token is then not
  // to be written anywhere.
  Result<std::string> protect(std::string_view token) const;
  // Fails when there is no key, the store cannot be reached or the box does not open.
  Result<std::string> unprotect(std::string_view sealed) const;

 private:
  std::shared_ptr<KeyStore> keys_;
  mutable std::mutex create_lock_;  // two first seals must not make two keys
};

}  // namespace nuvela::keyring
