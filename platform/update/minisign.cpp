/*
 * Reads minisign public keys and signatures and checks a downloaded file against them. Both
 * parsers split the text into lines, decode fixed-size base64 records and cut them into key id,
 * key or signature bytes. verify_file takes the two results, compares the key ids, reads the file
 * in blocks, and then checks the file's signature before the one over the comment. Each of the
 * three entry points first makes sure libsodium is initialised.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace nuvela::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool ensure_sodium() {
  // The static runs sodium_init once per process and keeps its outcome, so a failure is not
  // retried. A return of 1 means it was already initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with padding; false unless the text decodes to exactly `size` bytes.
bool decode_base64(std::string_view text, uint8_t* out, size_t size) {
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, sodium stops at the first foreign character without failing, so the end
  // must be checked here. A short record is caught by `written`, a long one by the call itself.
  return written == size && end == text.data() + text.size();
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", while blank lines in between are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string key_id_text(const KeyId& id) {
  // Written as the signing tool writes it in key files: upper-case hex without leading zeros,
  // so the id in our messages can be found in the key file as it stands.
  uint64_t value = 0;
  // Goes from the last byte to the first, so id[0] ends up lowest: bytes EF CD followed by six
  // zeros print as "CDEF".
  for (size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  // Room for the 16 hex digits of a 64-bit value and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

Result<PublicKey> PublicKey::parse(std::string_view text) {
  const Error invalid("Invalid update public key");
  if (!ensure_sodium()) return Error("Cryptography library unavailable");
  text = trim(text);
  std::string file_text;
  // The prefix holds a space and a colon, which are not base64 characters, so the two accepted
  // forms cannot be confused.
  if (text.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
    file_text = text;
  } else {
    // The configured form: the whole public-key file in base64.
    std::vector<uint8_t> buf(text.size());
    size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
      return invalid;
    file_text.assign(buf.begin(), buf.begin() + written);
  }
  std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) return invalid;
  // 2 algorithm bytes, 8 of key id and 32 of key make 42.
  std::array<uint8_t, 42> raw{};
  if (!decode_base64(trim(lines[1]), raw.data(), raw.size()) || raw[0] != 'E' || raw[1] != 'd') return invalid;
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

Result<Signature> Signature::parse(std::string_view text) {
  const Error invalid("Invalid update signature");
  if (!ensure_sodium()) return Error("Cryptography library unavailable");
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return invalid;
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74. The second byte tells the
  // prehashed form ('D') from the legacy one ('d').
  std::array<uint8_t, 74> raw{};
  if (!decode_base64(trim(lines[1]), raw.data(), raw.size()) || raw[0] != 'E') return invalid;
  Signature sig;
  if (raw[1] == 'D') sig.prehashed = true;
  else if (raw[1] != 'd') return invalid;
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
  // Not trimmed: the global signature covers these bytes, so dropping a trailing space would make
  // verify_file reject the signature.
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  if (!decode_base64(trim(lines[3]), sig.global_signature.data(), sig.global_signature.size())) return invalid;
  return sig;
}

Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                   uint64_t max_bytes) {
  if (!ensure_sodium()) return Error("Cryptography library unavailable");
  // The id is only a label; comparing it first gives a clearer message than a failed signature
  // check would.
  if (signature.key_id != key.key_id)
    return Error("Update signed with another key (key id " + key_id_text(signature.key_id) + ", expected " +
                 key_id_text(key.key_id) + ")");

  std::unique_ptr<FILE, FileCloser> f(std::fopen(file.c_str(), "rbe"));
  if (!f) return Error("Cannot read the downloaded update");
  crypto_generichash_blake2b_state hash;
  // Unkeyed, with the full 64-byte output; the final call must ask for the same length.
  crypto_generichash_blake2b_init(&hash, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  std::vector<uint8_t> whole;  // the legacy form signs the file itself
  std::vector<uint8_t> buf(1 << 16);
  uint64_t total = 0;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f.get())) {
    total += n;
    // Checked before the block is kept, so the legacy form never holds more than max_bytes in
    // memory. A file of exactly max_bytes passes; with a limit of 100000, reading stops within the
    // second 65536-byte block.
    if (total > max_bytes) return Error("Update file too large");
    if (signature.prehashed) crypto_generichash_blake2b_update(&hash, buf.data(), n);
    else whole.insert(whole.end(), buf.begin(), buf.begin() + n);
  }
  // fread returns 0 both at the end of the file and on an error, so the loop alone cannot tell
  // them apart.
  if (std::ferror(f.get())) return Error("Cannot read the downloaded update");

  bool file_ok;
  if (signature.prehashed) {
    std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
    crypto_generichash_blake2b_final(&hash, digest.data(), digest.size());
    // The digest itself is the signed message here, so the same Ed25519 call serves both forms.
    file_ok = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                          key.key.data()) == 0;
  } else {
    file_ok = crypto_sign_verify_detached(signature.signature.data(), whole.data(), whole.size(),
                                          key.key.data()) == 0;
  }
  if (!file_ok) return Error("Update signature does not match the file");

  // The global signature covers the 64 signature bytes followed directly by the comment, which
  // ties the comment to this one signature.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Error("Update signature's trusted comment does not verify");
  return ok_status();
}

}  // namespace nuvela::update
