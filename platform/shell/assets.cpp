/*
 * Answers page requests from a table of compressed files held in memory. A caller turns the
 * request path into a table key with resolve_asset_path, then uses that same key for the bytes,
 * the content type and the page's script hashes, which are finally merged into the policy text.
 * Asset lookup compares whole paths in a linear scan, so the first of two equal entries wins.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

namespace nuvela::shell {
namespace {

const Asset* find(const AssetTable& table, std::string_view path) {
  for (const auto& a : table.assets)
    if (a.path == path) return &a;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::vector<uint8_t>> asset_bytes(const AssetTable& table, std::string_view path) {
  const Asset* a = find(table, path);
  if (!a) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  size_t avail_in = a->body_size;
  const uint8_t* next_in = a->body;
  BrotliDecoderResult r;
  do {
    uint8_t chunk[16384];
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // The whole stream was offered at once, so a request for more input means it is cut short; that
  // and a decoding error both discard the partial output.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string_view> asset_hashes(const AssetTable& table, std::string_view path) {
  std::vector<std::string_view> out(table.global_hashes.begin(), table.global_hashes.end());
  for (const auto& page : table.page_hashes)
    if (page.path == path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // For /docs/ the tries are /docs, /docs.html, /docs/index.html and /index.html. The last one
  // lets a path the table does not know load the start page instead of failing.
  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")})
    if (find(table, candidate)) return candidate;
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out(policy);
  if (hashes.empty()) return out;
  std::string extra;
  for (auto h : hashes) (extra += ' ') += h;
  const std::string_view directive = "script-src";
  size_t at = out.find(directive);
  if (at == std::string::npos) return out + "; script-src" + extra;
  // The hashes go before the semicolon that ends the directive, or at the end of the text when
  // there is none: "script-src 'self'; img-src *" with hash H becomes "script-src 'self' H;
  // img-src *".
  size_t end = out.find(';', at);
  out.insert(end == std::string::npos ? out.size() : end, extra);
  return out;
}

}  // namespace nuvela::shell
