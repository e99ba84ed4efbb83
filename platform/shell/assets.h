#pragma once
// The page's files, compiled into the program as brotli streams, with the hash sources that the
// content security policy adds for HTML pages. The program reads no page file from disk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvela::shell {

struct Asset {
  std::string_view path;  // "/index.html": begins with a slash, exact match
  const uint8_t* body;    // brotli stream
  size_t body_size;
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // hash sources of the page's own inline scripts
};

struct AssetTable {
  std::span<const Asset> assets;
  std::span<const std::string_view> global_hashes;  // added for every HTML page
  std::span<const PageHashes> page_hashes;
};

// The asset stored under exactly this path, decompressed; nothing when there is none (or, a build
// defect, when its stream does not decompress).
std::optional<std::vector<uint8_t>> asset_bytes(const AssetTable& table, std::string_view path);

// The hash sources for an HTML page at this path: the global ones, then the page's own.
std::vector<std::string_view> asset_hashes(const AssetTable& table, std::string_view path);

// The key of the asset that answers a request for this path: one trailing slash dropped, empty
// meaning "index.html", a leading slash added; then the path itself, with ".html", with
// "/index.html", and finally "/index.html". Nothing only when the table has no page at all.
std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path);

// The content type for a file name's extension.
std::string_view mime_type(std::string_view path);

// The security policy text for an HTML page: the hash sources appended to script-src.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

}  // namespace nuvela::shell
