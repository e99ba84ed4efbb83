#include "app/src/commands/model_download.h"

#include <sodium.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/core/atomic_file.h"
#include "platform/core/read_file.h"
#include "platform/net/http_client.h"

// Build settings (see app/CMakeLists.txt).
#ifndef NUVELA_API_BASE
#define NUVELA_API_BASE "https://api.nuvela.app"
#endif
#ifndef NUVELA_SPEAKER_MODEL_URL
#define NUVELA_SPEAKER_MODEL_URL NUVELA_API_BASE "/artifacts/models/speaker_resnet34.onnx"
#endif
#ifndef NUVELA_SPEAKER_MODEL_SHA256
#error "NUVELA_SPEAKER_MODEL_SHA256 is a build setting"
#endif

namespace nuvela::commands {
namespace {

// One download at a time in the process: the second caller then finds the first one's file.
std::mutex download_mutex;

Result<std::string> fetch(const ModelSource& source) {
  net::ClientOptions options;
  options.ca_file = source.ca_file;
  options.total_timeout = source.timeout;
  options.max_body_bytes = source.max_bytes;
  net::Request request;
  request.url = source.url;
  net::HttpResult result = net::HttpClient(options).send(request);
  if (!result) {
    const net::HttpError& e = result.error();
    // A body longer than any model file cannot match the digest.
    if (e.kind == net::FailureKind::TooLarge) return Error(std::string(kCorruptModelText));
    return Error(std::string(kDownloadFailedPrefix) + e.message);
  }
  return std::move(result.value().body);
}

}  // namespace

ModelSource default_model_source() {
  ModelSource s;
  s.url = NUVELA_SPEAKER_MODEL_URL;
  s.sha256 = NUVELA_SPEAKER_MODEL_SHA256;
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  // Picks the fastest implementation once; safe to call from several threads.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

Result<bool> ensure_model_file(const std::filesystem::path& model_path, const ModelSource& source) {
  std::lock_guard serial(download_mutex);
  // A missing or unreadable file, or one with another digest, is simply fetched again.
  if (std::optional<std::string> present = read_whole_file(model_path); present && sha256_hex(*present) == source.sha256)
    return false;

  Result<std::string> body = fetch(source);
  if (!body) return body.take_error();
  // Checked before anything touches the disk.
  if (sha256_hex(body.value()) != source.sha256) return Error(std::string(kCorruptModelText));

  std::error_code ec;
  std::filesystem::create_directories(model_path.parent_path(), ec);
  if (ec) return Error(ec.message());  // the system's own words
  // A fresh temporary file beside the model, flushed and renamed over it; removed on failure.
  Status written = write_file_atomically(model_path, body.value());
  if (!written) return Error(written.error().chain());  // the system's own words, after the path
  return true;
}

}  // namespace nuvela::commands
