/*
 * Checks the path from a manifest's text to an offer, and the filling of the endpoint address.
 * Bodies go in as literals, so no server is needed. The refusal cases compare whole messages,
 * which makes the wording part of what is tested.
 */
#include <gtest/gtest.h>

#include "platform/update/manifest.h"

namespace nuvela::update {
namespace {

TEST(Manifest, ReadsAnOffer) {
  Result<UpdateOffer> o = parse_manifest(
      R"({"version":"0.3.4","notes":"Moins de latence","url":"https://x.test/nuvela","signature":"sig"})");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->version, "0.3.4");
  // This compares an optional with text, so it also fails when notes are empty.
  EXPECT_EQ(o->notes, "Moins de latence");
  EXPECT_EQ(o->url, "https://x.test/nuvela");
  EXPECT_EQ(o->signature, "sig");

  // Notes absent, null or empty: none.
  for (const char* body : {R"({"version":"0.3.4","url":"https://x.test/n","signature":"s"})",
                           R"({"version":"0.3.4","notes":null,"url":"https://x.test/n","signature":"s"})",
                           R"({"version":"0.3.4","notes":"","url":"https://x.test/n","signature":"s"})"}) {
    Result<UpdateOffer> r = parse_manifest(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_FALSE(r->notes.has_value()) << body;
  }
}

TEST(Manifest, RefusesBrokenOrUnsafeManifests) {
  // Past the first two, each body breaks a single rule, so the message shows which check refused
  // it. "[1,2]" is valid JSON and fails only for not being an object; the number 3 as version
  // counts as missing.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"url":"https://x.test/n","signature":"s"})", "no version"},
      {R"({"version":3,"url":"https://x.test/n","signature":"s"})", "no version"},
      {R"({"version":"0.3.4","signature":"s"})", "no url"},
      {R"({"version":"0.3.4","url":"https://x.test/n"})", "no signature"},
      {R"({"version":"0.3.4","url":"https://x.test/n","signature":""})", "no signature"},
      {R"({"version":"0.3.4","url":"http://x.test/n","signature":"s"})", "the download is not https"},
      {R"({"version":"0.3.4","url":"file:///tmp/n","signature":"s"})", "the download is not https"},
      {R"({"version":"0.3.4","notes":7,"url":"https://x.test/n","signature":"s"})", "notes are not text"},
  };
  for (const auto& [body, why] : cases) {
    Result<UpdateOffer> r = parse_manifest(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message(), std::string("Invalid update manifest: ") + why) << body;
  }
}

TEST(Manifest, OffersOnlyStrictlyNewerVersions) {
  const Version current = Version::parse("0.3.3").value();
  // A pre-release sorts before its own release, so 0.3.4-beta.1 is ahead of 0.3.3 but 0.3.3-rc.9
  // is behind it. Build metadata does not count, which makes 0.3.3+rebuild equal and not offered.
  const std::pair<const char*, bool> cases[] = {
      {"0.3.4", true}, {"1.0.0", true}, {"0.3.4-beta.1", true}, {"0.3.3", false}, {"0.3.2", false},
      {"0.3.3-rc.9", false}, {"0.3.3+rebuild", false}};
  for (const auto& [version, offered] : cases) {
    Result<std::optional<UpdateOffer>> r = newer_offer({version, std::nullopt, "https://x.test/n", "s"}, current);
    ASSERT_TRUE(r.ok()) << version;
    EXPECT_EQ(r->has_value(), offered) << version;
  }
  // A version that cannot be parsed must be an error rather than "no update"; the message carries
  // the parser's own text after the manifest prefix.
  Result<std::optional<UpdateOffer>> bad = newer_offer({"latest", std::nullopt, "https://x.test/n", "s"}, current);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid update manifest: Invalid version 'latest'");
}

TEST(Manifest, FillsTheEndpointPattern) {
  EXPECT_EQ(fill_endpoint("https://a.test/update/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "0.3.3"),
            "https://a.test/update/linux/x86_64/0.3.3");
  // The value depends on the machine running the test, so only its presence is checked; the
  // "unknown" fallback would pass too.
  EXPECT_FALSE(machine_arch().empty());
}

}  // namespace
}  // namespace nuvela::update
