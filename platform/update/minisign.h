#pragma once
// Signatures in the minisign format, checked with libsodium: the key id must match, the file's
// signature must verify (Ed25519 over the file itself, or over its BLAKE2b-512 digest in the
// prehashed form), and so must the global signature over the signature and the trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace nuvela::update {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};

  // Takes the configured form (the base64 text of a public-key file: an untrusted-comment line,
  // then the base64 key line) or the public-key file's text itself.
  static Result<PublicKey> parse(std::string_view text);
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};

  // The text of a .minisig file: untrusted comment, signature line, trusted comment, global
  // signature line.
  static Result<Signature> parse(std::string_view text);
};

// Key ids print the way the signing tool shows them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

// Checks `file` against the signature and the key. Reads the file once; files above `max_bytes`
// are refused without reading them whole.
Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                   uint64_t max_bytes);

}  // namespace nuvela::update
