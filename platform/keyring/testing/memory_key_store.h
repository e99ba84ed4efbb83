#pragma once
// Test support: a key store in memory that can be made unreachable, as when no Secret Service
// answers, or made to refuse new keys.
#include <mutex>

#include "platform/keyring/key_store.h"

namespace nuvela::keyring::testing {

class MemoryKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>> load() override {
    std::lock_guard lock(mutex_);
    if (!available_) return Error("no Secret Service on the session bus");
    return key_;
  }
  Status store(const std::string& key) override {
    std::lock_guard lock(mutex_);
    if (!available_) return Error("no Secret Service on the session bus");
    key_ = key;
    ++stores_;
    return ok_status();
  }

  void set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    key_.reset();
  }
  int stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
  }

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  std::optional<std::string> key_;
  int stores_ = 0;
};

}  // namespace nuvela::keyring::testing
