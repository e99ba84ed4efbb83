/*
 * Turns a token into prefixed text that opens only with the key in the key store, and back. Both
 * directions load the key for each call, decode it from base64, use it once and wipe it; it is not
 * kept in the object. Only protect creates a key, under a lock, when the store has none. Failures
 * come back as errors, with the store's own error as the cause where there is one.
 */
#include "platform/keyring/token_protector.h"

#include <sodium.h>

#include <vector>

namespace nuvela::keyring {
namespace {

constexpr std::string_view kPrefix = "nv1:";

bool sodium_ready() {
  // sodium_init returns 1 when the library was already started, which is fine too. The static runs
  // it once, even with several threads arriving together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string to_base64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL: 3 bytes need 5 characters, of which 4 stay.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

bool from_base64(std::string_view text, std::vector<unsigned char>& out) {
  // Decoded data is shorter than its text, so the text's size is room enough; the real length is
  // set after decoding.
  out.assign(text.size(), 0);
  size_t n = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(n);
  return true;
}

// The raw key from its stored text; wiped by the caller.
bool decode_key(const std::string& text, std::vector<unsigned char>& key) {
  // The cipher reads exactly crypto_secretbox_KEYBYTES through a bare pointer, so any other length
  // must stop here.
  return from_base64(text, key) && key.size() == crypto_secretbox_KEYBYTES;
}

// sodium_memzero is not optimised away, as a plain memset before destruction may be.
void wipe(std::vector<unsigned char>& v) { sodium_memzero(v.data(), v.size()); }
void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

}  // namespace

TokenProtector::TokenProtector(std::shared_ptr<KeyStore> keys) : keys_(std::move(keys)) {}

// A text shorter than the prefix gives a shorter substr and so compares unequal.
bool TokenProtector::is_sealed(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

Result<std::string> TokenProtector::protect(std::string_view token) const {
  if (!sodium_ready()) return Error("the cryptography library failed to start");
  std::vector<unsigned char> key;
  {
    // Held from load to store, so a second caller finds the key that the first has just stored.
    std::lock_guard lock(create_lock_);
    auto loaded = keys_->load();
    if (!loaded.ok()) return Error("secret service unavailable", loaded.error());
    std::string text;
    if (loaded.value()) {
      text = std::move(*loaded.value());
    } else {
      unsigned char fresh[crypto_secretbox_KEYBYTES];
      crypto_secretbox_keygen(fresh);
      text = to_base64(fresh, sizeof fresh);
      sodium_memzero(fresh, sizeof fresh);
      // Stored before anything is sealed with it: a token must not exist under a key that was not
      // kept.
      Status stored = keys_->store(text);
      if (!stored.ok()) {
        wipe(text);
        return Error("secret service refused the key", stored.error());
      }
    }
    bool good = decode_key(text, key);
    wipe(text);
    if (!good) {
      wipe(key);
      return Error("the stored key is not usable");
    }
  }
  // Layout is nonce, tag, ciphertext. A token of 7 bytes gives 24 + 16 + 7 = 47 bytes, or 64
  // base64 characters after the prefix.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  // Writes behind the nonce, which it reads from the front of the same buffer.
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(token.data()), token.size(), sealed.data(), key.data());
  wipe(key);
  return std::string(kPrefix) + to_base64(sealed.data(), sealed.size());
}

Result<std::string> TokenProtector::unprotect(std::string_view sealed) const {
  if (!sodium_ready()) return Error("the cryptography library failed to start");
  if (!is_sealed(sealed)) return Error("not a sealed token");
  std::vector<unsigned char> box;
  // The minimum size keeps the subtraction for the plain length from wrapping. A box of exactly
  // that size is an empty token.
  if (!from_base64(sealed.substr(kPrefix.size()), box) ||
      box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return Error("malformed sealed token");
  auto loaded = keys_->load();
  if (!loaded.ok()) return Error("secret service unavailable", loaded.error());
  // No key is made here, since a new one could not open an existing box.
  if (!loaded.value()) return Error("no key to open the sealed token");
  std::vector<unsigned char> key;
  bool good = decode_key(*loaded.value(), key);
  wipe(*loaded.value());
  if (!good) {
    wipe(key);
    return Error("the stored key is not usable");
  }
  size_t n = box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  std::string plain(n, '\0');
  int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                          box.data() + crypto_secretbox_NONCEBYTES,
                                          box.size() - crypto_secretbox_NONCEBYTES, box.data(), key.data());
  wipe(key);
  // A wrong key and an altered box look the same: in both cases the tag does not match.
  if (opened != 0) return Error("the sealed token does not open with this user's key");
  return plain;
}

}  // namespace nuvela::keyring
