#pragma once
// Where the per-user key that seals the account token is kept. The program's store is the
// desktop's Secret Service; tests use a store in memory.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace nuvela::keyring {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key (base64 text), none when no key was stored yet; an error when the store
  // cannot be reached.
  virtual Result<std::optional<std::string>> load() = 0;
  // Stores the key, replacing an earlier one.
  virtual Status store(const std::string& key) = 0;
};

// The user's Secret Service on the session bus, through libsecret; the key is one item of the
// default collection.
std::shared_ptr<KeyStore> secret_service_key_store();

}  // namespace nuvela::keyring
