// The updater against our local HTTPS server, with release keys and signatures made by the
// signing tool: what a manifest offers, and that nothing but a file signed by our key, fetched
// over HTTPS, ever takes the installed program's place.
#include <gtest/gtest.h>

#include <set>

#include "platform/update/testing/update_server_suite.h"
#include "platform/update/updater.h"

namespace nuvela::update {
namespace {

using net::testing::Reply;
using testing::SigningKey;
using testing::TempDir;

// Builds the JSON body the test server hands out. A null `notes` leaves the key out of the object
// altogether instead of writing a JSON null.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const char* notes = "Notes") {
  nlohmann::json j = {{"version", version}, {"url", url}, {"signature", signature}};
  if (notes) j["notes"] = notes;
  return j.dump();
}

// Lists one level only, but with directories and hidden entries included, so a staging folder left
// behind would show up as well as a stray file.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Each config() call returns a new value, so a test can spoil or adjust its copy without touching
// the next case. The keys and the server come from the suite and are shared by the tests here.
class UpdaterTest : public testing::UpdateServerSuite {
 protected:
  UpdaterConfig config() const { return settings_for_server<UpdaterConfig>(); }
  // A release file and its signature.
  std::pair<std::string, std::string> release(const std::string& bytes, const SigningKey& key) {
    // The bytes come first and the signature second; callers unpack the pair in that order, and
    // both are strings, so a swap would still compile.
    return {bytes, keys_->sign_release(bytes, key)};
  }
};

TEST_F(UpdaterTest, RefusesConfigurationsThatCannotWork) {
  // Each case changes one field of a configuration that otherwise works, so the expected message
  // can come only from that field.
  const std::pair<std::function<void(UpdaterConfig&)>, std::string> cases[] = {
      {[](UpdaterConfig& c) { c.endpoint.clear(); }, "no update endpoint configured"},
      {[](UpdaterConfig& c) { c.endpoint = "http://127.0.0.1/update"; }, "the update endpoint is not https"},
      {[](UpdaterConfig& c) { c.public_key.clear(); }, "no update public key configured"},
      {[](UpdaterConfig& c) { c.public_key = "bm90IGEga2V5"; }, "Invalid update public key"},
      {[](UpdaterConfig& c) { c.current_version = "dev"; }, "Invalid version 'dev'"},
  };
  for (const auto& [change, message] : cases) {
    UpdaterConfig c = config();
    change(c);
    Result<Updater> u = Updater::create(c);
    ASSERT_FALSE(u.ok()) << message;
    EXPECT_EQ(u.error().message(), message);
  }
}

TEST_F(UpdaterTest, ChecksTheManifestAtTheFilledInEndpoint) {
  // One updater serves all the cases below: check() is const, and only the server's reply changes
  // between calls.
  Updater u = Updater::create(config()).value();
  EXPECT_EQ(u.manifest_url(), server_->base_url() + manifest_path());
  const std::string url = server_->base_url() + "/files/nuvela";
  struct Case {
    Reply reply;
    std::optional<std::string> offered;  // the offered version, or none
    std::string error;                   // non-empty: the check fails with this text
  };
  // A 204 and a version that is not newer both count as success with an empty offer. The edge lies
  // between 0.3.3, which offers nothing, and 0.3.4, which does; 1.0.0-beta.1 is offered too, since
  // the major number is compared before the pre-release. The text "sig" is enough because check()
  // does not parse signatures. Status 500 reaches the updater as a client error, while 202 arrives
  // as an ordinary reply that is neither 200 nor 204, hence the two wordings.
  const Case cases[] = {
      {Reply::json(204, ""), std::nullopt, ""},
      {Reply::json(200, manifest("0.3.4", url, "sig")), "0.3.4", ""},
      {Reply::json(200, manifest("1.0.0-beta.1", url, "sig")), "1.0.0-beta.1", ""},
      {Reply::json(200, manifest("0.3.3", url, "sig")), std::nullopt, ""},
      {Reply::json(200, manifest("0.3.2", url, "sig")), std::nullopt, ""},
      {Reply::json(200, "<html>"), std::nullopt, "Invalid update manifest: not a JSON object"},
      {Reply::json(200, manifest("0.3.4", "http://127.0.0.1/n", "sig")), std::nullopt,
       "Invalid update manifest: the download is not https"},
      {Reply::json(500, "{}"), std::nullopt, "Update server answered with status 500"},
      {Reply::json(202, "{}"), std::nullopt, "Unexpected reply from the update server (status 202)"},
  };
  for (const Case& c : cases) {
    server_->set_reply(manifest_path(), c.reply);
    Result<std::optional<UpdateOffer>> r = u.check();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      // A failed result holds no offer, so the checks on its value below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // This has to be an ASSERT: the version check below dereferences the optional and must not run
    // on an empty one.
    ASSERT_EQ(r->has_value(), c.offered.has_value()) << c.reply.body;
    if (c.offered) {
      EXPECT_EQ((*r)->version, *c.offered);
    }
  }

  UpdaterConfig down = config();
  // Nothing listens on this port, so the connection itself fails and no HTTP status exists to
  // report.
  down.endpoint = "https://127.0.0.1:" + std::to_string(net::testing::closed_port()) + "/update";
  Result<std::optional<UpdateOffer>> unreachable = Updater::create(down)->check();
  ASSERT_FALSE(unreachable.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is the HTTP client's own
  // text, which this test leaves open.
  EXPECT_EQ(unreachable.error().message().rfind("Update server unreachable: ", 0), 0u) << unreachable.error().message();
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedFileOverHttps) {
  const std::string old_program = "#!/bin/sh\necho old\n";
  // The padding brings the file to 100020 bytes, far above the 1000-byte cap of the "too large"
  // case and far below the default cap used by the others.
  const auto [good_bytes, good_sig] = release("#!/bin/sh\necho new\n" + std::string(100000, '#') + "\n", keys_->ours);
  const auto [other_bytes, other_sig] = release("#!/bin/sh\necho other\n", keys_->theirs);
  std::string edited_comment = good_sig;
  // Both texts are 14 characters long, so the signature keeps its length and layout and only the
  // wording of the trusted comment differs.
  edited_comment.replace(edited_comment.find("NUVELA release"), 14, "NUVELA 9.9.9  ");
  const std::string url = server_->base_url() + "/files/nuvela";
  std::string tampered = good_bytes;  // the signed file with one byte changed
  // Index 12 is the 'h' of "echo": the first line takes indexes 0 to 9, newline included. The size
  // stays the same, so only the signature check can notice the change.
  tampered[12] = 'N';

  struct Case {
    const char* name;
    Reply file_reply;
    std::string signature;
    std::string url;
    uint64_t cap;
    // Otherwise the start of the expected message; some messages go on with a key id or the
    // client's own text.
    std::string error;  // empty: installs
  };
  // The broken signature and the plain http URL are refused before any request is made, so their
  // file replies are never served. The http case also shows that download_and_install() checks the
  // scheme itself, as no manifest is parsed here. A redirect to http fails inside the client
  // without a status, which is why it is reported as unreachable.
  const Case cases[] = {
      {"tampered file", Reply::json(200, tampered), good_sig, url, kMaxUpdateBytes, "Update signature does not match the file"},
      {"another key", Reply::json(200, other_bytes), other_sig, url, kMaxUpdateBytes, "Update signed with another key"},
      {"edited trusted comment", Reply::json(200, good_bytes), edited_comment, url, kMaxUpdateBytes,
       "Update signature's trusted comment does not verify"},
      {"broken signature", Reply::json(200, good_bytes), "untrusted comment: x\n", url, kMaxUpdateBytes,
       "Invalid update signature"},
      {"missing file", Reply::json(404, ""), good_sig, url, kMaxUpdateBytes, "Update download failed: Update server answered with status 404"},
      {"too large", Reply::json(200, good_bytes), good_sig, url, 1000, "Update file too large"},
      {"plain http", Reply::json(200, good_bytes), good_sig, "http://127.0.0.1:1/nuvela", kMaxUpdateBytes,
       "Invalid update manifest: the download is not https"},
      {"redirect to http", Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/x"),
       good_sig, url, kMaxUpdateBytes, "Update download failed: Update server unreachable: "},
      {"good", Reply::json(200, good_bytes), good_sig, url, kMaxUpdateBytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so neither an installed program nor a leftover from one case can
    // affect the next.
    TempDir dir;
    const auto program = dir / "nuvela";
    testing::write_file(program, old_program);
    server_->set_reply("/files/nuvela", c.file_reply);
    UpdaterConfig cfg = config();
    cfg.max_download_bytes = c.cap;
    Updater u = Updater::create(cfg).value();
    // Only the URL and the signature of the offer count here; download_and_install() does not
    // compare its version with the running one.
    Status s = u.download_and_install({"0.3.4", std::nullopt, c.url, c.signature}, program);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(testing::read_file(program), good_bytes);
      // The mask singles out the owner's execute bit. Without it the update would be in place but
      // its owner could not start it.
      EXPECT_EQ(std::filesystem::status(program).permissions() & std::filesystem::perms::owner_exec,
                std::filesystem::perms::owner_exec);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
      // The old bytes must survive every failure, including those found only after the download
      // has finished.
      EXPECT_EQ(testing::read_file(program), old_program);
    }
    // Nothing left behind beside the program, whatever happened.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"nuvela"});
  }
}

}  // namespace
}  // namespace nuvela::update
