/*
 * Pins down the version rules through tables: which of two versions is older, which differences
 * are ignored, and which texts are refused with the exact message.
 */
#include <gtest/gtest.h>

#include "platform/update/version.h"

namespace nuvela::update {
namespace {

// A text that fails to parse is reported, then replaced by 0.0.0, so value() is never called on a
// failed result.
Version v(const char* text) {
  Result<Version> r = Version::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Version{};
}

TEST(Version, OrdersByPrecedence) {
  // Each row: a is older than b.
  const std::pair<const char*, const char*> older[] = {
      {"0.3.3", "0.3.4"},           {"0.3.3", "0.4.0"},           {"0.3.3", "1.0.0"},
      {"0.3.9", "0.3.10"},          {"0.9.0", "0.10.0"},          {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},      {"0.3.3", "0.3.4-rc.1"},
  };
  for (const auto& [a, b] : older) {
    // Both directions are checked, so a comparison that answered "less" for everything would fail.
    EXPECT_LT(v(a), v(b)) << a << " < " << b;
    EXPECT_GT(v(b), v(a)) << b << " > " << a;
  }
  EXPECT_EQ(v("0.3.3"), v("0.3.3"));
  EXPECT_EQ(v("0.3.3+build.7"), v("0.3.3"));  // build metadata does not count
  EXPECT_EQ(v("1.2.3-rc.1+x").to_string(), "1.2.3-rc.1");
}

TEST(Version, RefusesWhatIsNotAVersion) {
  // The last entry has well-formed digits but exceeds 18446744073709551615, the largest 64-bit
  // value.
  for (const char* bad : {"", "0.3", "0.3.3.1", "v0.3.4", "01.0.0", "0.3.x", "0.3.3-", "0.3.3-a..b", "0.3.3-01",
                          "0.3.3+", "-1.0.0", " 0.3.4", "99999999999999999999.0.0"}) {
    Result<Version> r = Version::parse(bad);
    ASSERT_FALSE(r.ok()) << "'" << bad << "'";
    EXPECT_EQ(r.error().message(), "Invalid version '" + std::string(bad) + "'");
  }
}

}  // namespace
}  // namespace nuvela::update
