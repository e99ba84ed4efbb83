/*
 * Checks the page files compiled into the program: how a request path finds its table key, whether
 * bodies decompress to the source files, and whether the script hash belongs to the script
 * carried. Lookup runs in two stages, resolve_asset_path with a fallback and then asset_bytes
 * without one. A small test page gives fixed expectations, while the program's own table is
 * compared with whatever the source tree holds.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "app/src/page_assets.h"
#include "platform/shell/assets.h"

namespace nuvela::app::testing {
const shell::AssetTable& test_page_assets();
}

namespace nuvela::app {
namespace {

// A missing file gives an empty vector; the last test treats that as "does not exist".
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the quoted form a Content-Security-Policy uses for a hash: algorithm, dash, standard
// base64 of the digest.
std::string hash_source(const std::vector<uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The length macro includes the closing null, so the buffer can be read as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(Assets, LookupIsExactWithThePageAsFallback) {
  const auto& table = testing::test_page_assets();
  // A missing leading slash, a trailing slash and a missing ".html" are made good. Letter case is
  // not: "/APP.JS" is unknown and gets the page, as does any other unknown path here.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},
      {"/index.html", "/index.html"}, {"index.html", "/index.html"},
      {"/index", "/index.html"},     {"/app.js", "/app.js"},
      {"/style.css/", "/style.css"}, {"app.js", "/app.js"},
      {"/APP.JS", "/index.html"},    {"/img/missing.png", "/index.html"},
      {"/no/such/page", "/index.html"},
  };
  for (const auto& [request, want] : cases) {
    auto key = shell::resolve_asset_path(table, request);
    ASSERT_TRUE(key.has_value()) << request;
    EXPECT_EQ(*key, want) << request;
  }
  // No fallback at this stage: the caller has to resolve the path first.
  EXPECT_FALSE(shell::asset_bytes(table, "/missing").has_value());
  EXPECT_FALSE(shell::asset_bytes(table, "app.js").has_value());  // keys begin with a slash
}

TEST(Assets, BodiesDecompressToTheFiles) {
  const auto& table = testing::test_page_assets();
  const std::string dir = std::string(NUVELA_SOURCE_DIR) + "/app/window_tests/page";
  for (const char* path : {"/index.html", "/app.js", "/style.css"}) {
    auto bytes = shell::asset_bytes(table, path);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(dir + path)) << path;
  }
}

TEST(Assets, PolicyHashIsThatOfTheCompiledInScript) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  for (const shell::AssetTable* table : {&testing::test_page_assets(), &page_assets()}) {
    auto script = shell::asset_bytes(*table, "/app.js");
    if (!script) continue;  // the page's script not written yet
    auto hashes = shell::asset_hashes(*table, "/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], hash_source(*script));
    // One quote, 7 characters of "sha256-", 44 of base64 for 32 bytes and one quote make 53.
    EXPECT_EQ(hashes[0].size(), 53u);
  }
}

TEST(Assets, TheProgramCarriesThePagesFilesThatExist) {
  const std::string dir = std::string(NUVELA_SOURCE_DIR) + "/ui";
  for (const char* path : {"/index.html", "/app.js", "/style.css", "/img/nuvela.png"}) {
    auto on_disk = read_file(dir + path);
    auto bytes = shell::asset_bytes(page_assets(), path);
    // A file that is missing or empty on disk must be absent from the table too, so the test holds
    // while the page is still incomplete.
    if (on_disk.empty()) {
      EXPECT_FALSE(bytes.has_value()) << path;
    } else {
      ASSERT_TRUE(bytes.has_value()) << path;
      EXPECT_EQ(*bytes, on_disk) << path;
    }
  }
}

}  // namespace
}  // namespace nuvela::app
