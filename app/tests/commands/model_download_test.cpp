// The speaker-model download against a local HTTPS server (test authority made at start, TLS
// verification on): what is requested, what ends up on disk, and the replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/src/commands/model_download.h"
#include "app/tests/commands/fake_app.h"
#include "platform/net/testing/https_server_suite.h"

namespace nuvela::commands {
namespace {

namespace fs = std::filesystem;
using net::testing::Reply;

// Used both to set the server's reply and to build the URL in source(), so the two cannot drift
// apart.
constexpr const char* kPath = "/artifacts/models/speaker_resnet34.onnx";

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() & 0xff);
  return s;
}

Reply reply(int status, std::string body, double delay_s = 0) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.delay_s = delay_s;
  return r;
}

// A missing file reads as an empty string, which a comparison with real content then reports.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parent folder is made first because a stream does not create it. The temporary stream closes
// at the end of its statement, so the bytes are written before the function returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Names in the models folder: nothing but the model may be left there.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder yields an empty list instead of an exception; the failure
  // test relies on that. Iteration order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ModelDownload : public net::testing::HttpsServerSuite<> {
 protected:
  // The digest is always that of model_, so a reply with other bytes must fail the check. The CA
  // file is what makes the test server's certificate acceptable.
  ModelSource source() const {
    ModelSource s;
    s.url = server_->base_url() + kPath;
    s.sha256 = sha256_hex(model_);
    s.ca_file = server_->ca_file();
    return s;
  }
  // Tests compare this with a count taken beforehand, so requests already recorded do not matter.
  size_t requests() const { return server_->requests().size(); }

  testing::FakeApp app;
  const std::string model_ = random_bytes(300000, 7);
  // Built from app.dir(), so `app` has to be declared above it. Only the path is formed here; no
  // folder is created.
  const fs::path path_ = app.dir() / "models" / "speaker_resnet34.onnx";
};

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ModelDownload, AValidFileMakesNoRequestAndAWrongOneIsReplaced) {
  server_->set_reply(kPath, reply(200, model_));
  // A missing "models" folder is created.
  const size_t before = requests();
  Result<bool> first = ensure_model_file(path_, source());
  ASSERT_TRUE(first.ok()) << first.error().message();
  // True means the file was downloaded, false that the one on disk was already right.
  EXPECT_TRUE(first.value());
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(server_->requests().back().path, kPath);
  EXPECT_EQ(read_file(path_), model_);

  Result<bool> again = ensure_model_file(path_, source());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
  EXPECT_EQ(requests(), before + 1);

  // A partial copy is fetched again and replaced.
  write_file(path_, model_.substr(0, 1000));
  // The presence of a file is not enough: 1000 of the 300000 bytes give another digest, so a
  // second request is due.
  Result<bool> replaced = ensure_model_file(path_, source());
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_TRUE(replaced.value());
  EXPECT_EQ(requests(), before + 2);
  EXPECT_EQ(read_file(path_), model_);
  EXPECT_EQ(folder_names(path_.parent_path()), std::vector<std::string>{"speaker_resnet34.onnx"});
}

TEST_F(ModelDownload, FailuresLeaveTheDiskAsItWas) {
  std::string damaged = model_;
  // One flipped bit at offset 150000 keeps the length at 300000, so only the digest can reveal the
  // damage.
  damaged[damaged.size() / 2] ^= 0x01;
  const std::string earlier = "an earlier, wrong file";
  struct Case {
    const char* what;
    Reply reply;
    uint64_t max_bytes;
    std::string text;
  };
  // `text` is a prefix of the expected message. 64u << 20 is 67108864 bytes, far above the 300000
  // of the model, so the limit matters only in the third case: there it is 300000 while the body
  // has 300004 bytes, and the reply is the same as for a wrong digest.
  const Case cases[] = {
      {"server error", reply(500, "oops"), 64u << 20, "Téléchargement impossible : HTTP status 500"},
      {"one byte changed", reply(200, damaged), 64u << 20, "Modèle corrompu (empreinte SHA-256 invalide)."},
      {"body over the size limit", reply(200, model_ + "tail"), model_.size(), "Modèle corrompu (empreinte SHA-256 invalide)."},
      {"connection closed", Reply::close(), 64u << 20, "Téléchargement impossible : "},
  };
  for (const Case& c : cases) {
    for (bool file_before : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (file_before ? ", with a file" : ", without a file"));
      std::error_code ec;
      // Each of the eight runs starts without the folder, so nothing left by the run before can
      // hide a failure.
      fs::remove_all(path_.parent_path(), ec);
      if (file_before) write_file(path_, earlier);
      server_->set_reply(kPath, c.reply);
      ModelSource s = source();
      s.max_bytes = c.max_bytes;
      Result<bool> r = ensure_model_file(path_, s);
      ASSERT_FALSE(r.ok());
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of a
      // connection error's text is left open.
      EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
      if (file_before) {
        // Even a wrong earlier file has to survive a failed download, so it may be replaced only
        // once the new bytes have passed the check.
        EXPECT_EQ(read_file(path_), earlier);
        EXPECT_EQ(folder_names(path_.parent_path()), std::vector<std::string>{"speaker_resnet34.onnx"});
      } else {
        EXPECT_FALSE(fs::exists(path_));
        EXPECT_EQ(folder_names(path_.parent_path()), std::vector<std::string>{});
      }
    }
  }
}

// Body and digest are those of a download that succeeds elsewhere in this suite; only the CA file
// differs, so the refusal must come from the certificate.
TEST_F(ModelDownload, ATrustedCertificateIsRequired) {
  server_->set_reply(kPath, reply(200, model_));
  ModelSource s = source();
  s.ca_file.clear();  // the system's authorities do not know the test server
  Result<bool> r = ensure_model_file(path_, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Téléchargement impossible : ", 0), 0u) << r.error().message();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ModelDownload, ConcurrentCallsLeaveOneGoodFile) {
  // Slow replies widen the window in which two downloads could overlap.
  server_->set_reply(kPath, reply(200, model_, 0.3));
  const size_t before = requests();
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and needs no lock. An
  // element still holding "not run" would fail the check after the joins.
  std::vector<Result<bool>> results(4, Result<bool>(Error("not run")));
  for (size_t i = 0; i < results.size(); ++i)
    callers.emplace_back([&, i] { results[i] = ensure_model_file(path_, source()); });
  for (std::thread& t : callers) t.join();
  int downloads = 0;
  for (const Result<bool>& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    downloads += r.value() ? 1 : 0;
  }
  // The first caller downloads; the others find its file.
  EXPECT_EQ(downloads, 1);
  // Counting requests as well as results catches a caller that fetched the model and then reported
  // it as already there.
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(read_file(path_), model_);
  EXPECT_EQ(folder_names(path_.parent_path()), std::vector<std::string>{"speaker_resnet34.onnx"});
}

}  // namespace
}  // namespace nuvela::commands
