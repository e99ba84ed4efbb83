// Signatures made by the signing tool itself, checked by our verifier: the accepted forms and
// every way a signature can fail to belong to the file or to our key.
#include <gtest/gtest.h>

#include "platform/update/minisign.h"
#include "platform/update/testing/signing.h"

namespace nuvela::update {
namespace {

using testing::ReleaseKeys;

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new ReleaseKeys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  std::filesystem::path file(const std::string& bytes) {
    std::filesystem::path p = keys_->dir / "program";
    testing::write_file(p, bytes);
    return p;
  }
  PublicKey our_key() { return PublicKey::parse(keys_->ours.public_key_setting()).value(); }
  Status verify(const std::filesystem::path& f, const std::string& sig_text, uint64_t cap = 1 << 20) {
    Result<Signature> sig = Signature::parse(sig_text);
    if (!sig) return sig.take_error();
    return verify_file(f, sig.value(), our_key(), cap);
  }

  static ReleaseKeys* keys_;
};
ReleaseKeys* Minisign::keys_ = nullptr;

TEST_F(Minisign, ReadsTheKeyInBothForms) {
  Result<PublicKey> from_setting = PublicKey::parse(keys_->ours.public_key_setting());
  Result<PublicKey> from_file = PublicKey::parse(keys_->ours.public_key_file_text());
  ASSERT_TRUE(from_setting.ok()) << from_setting.error().message();
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_setting->key, from_file->key);
  // The id we print is the one the tool writes in the key file's comment.
  EXPECT_NE(keys_->ours.public_key_file_text().find(key_id_text(from_setting->key_id)), std::string::npos);
  // One in sixteen random keys has a leading zero digit, which the tool does not write.
  EXPECT_EQ(key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "123456789ABCDEF");
  EXPECT_EQ(keys_->ours.public_key_setting().size(), 152u);

  for (const char* bad : {"", "not base64 !", "dW50cnVzdGVk", "untrusted comment: x\nAAAA\n"}) {
    Result<PublicKey> r = PublicKey::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "Invalid update public key");
  }
}

TEST_F(Minisign, AcceptsGoodSignaturesPrehashedAndLegacy) {
  const auto f = file(std::string(300000, 'x') + "end");
  EXPECT_TRUE(verify(f, keys_->ours.sign(f)).ok());
  Status legacy = verify(f, keys_->ours.sign(f, /*legacy=*/true));
  EXPECT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_TRUE(Signature::parse(keys_->ours.sign(f))->prehashed);
}

TEST_F(Minisign, RefusesWhatDoesNotBelong) {
  const auto f = file("#!/bin/sh\necho new\n");
  const std::string good = keys_->ours.sign(f);

  // The file changed after signing, in both signature forms.
  const std::string legacy = keys_->ours.sign(f, true);
  file("#!/bin/sh\necho bad\n");
  EXPECT_EQ(verify(f, good).error().message(), "Update signature does not match the file");
  EXPECT_EQ(verify(f, legacy).error().message(), "Update signature does not match the file");
  file("#!/bin/sh\necho new\n");

  // Signed by another key.
  Status other = verify(f, keys_->theirs.sign(f));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message().rfind("Update signed with another key (key id ", 0), 0u) << other.error().message();

  // Our signature with the key id rewritten to another key's: the id matches, the signature not.
  // (Same for a trusted comment edited after signing: the global signature no longer verifies.)
  Signature forged_id = Signature::parse(keys_->theirs.sign(f)).value();
  forged_id.key_id = our_key().key_id;
  EXPECT_EQ(verify_file(f, forged_id, our_key(), 1 << 20).error().message(),
            "Update signature does not match the file");

  std::string edited = good;
  edited.replace(edited.find("NUVELA release"), 14, "NUVELA 9.9.9  ");
  EXPECT_EQ(verify(f, edited).error().message(), "Update signature's trusted comment does not verify");

  // A broken global signature line.
  std::string broken_global = good;
  size_t last = broken_global.rfind('\n', broken_global.size() - 2) + 1;
  broken_global[last] = broken_global[last] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify(f, broken_global).error().message(), "Update signature's trusted comment does not verify");

  // Over the size cap.
  EXPECT_EQ(verify(f, good, 8).error().message(), "Update file too large");
}

TEST_F(Minisign, RefusesMalformedSignatures) {
  const auto f = file("data");
  const std::string good = keys_->ours.sign(f);
  std::string no_trusted = good;
  no_trusted.replace(no_trusted.find("trusted comment: "), 17, "comment: ");
  std::string wrong_alg = good;
  const size_t line2 = wrong_alg.find('\n') + 1;
  wrong_alg.replace(line2, 4, "RWxx");  // "Ex.." is no algorithm of ours
  for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), good.substr(0, good.size() / 2),
                                 no_trusted, wrong_alg}) {
    Result<Signature> r = Signature::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "Invalid update signature");
  }
}

}  // namespace
}  // namespace nuvela::update
