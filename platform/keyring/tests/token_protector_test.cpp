/*
 * Drives TokenProtector against a key store in memory, and in the last test against the real
 * Secret Service. The memory store counts its writes, which shows when a key was made, and can be
 * emptied or made unreachable. Sealed text is judged by whether it opens again, since a fresh
 * nonce makes each one different.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/keyring/testing/memory_key_store.h"
#include "platform/keyring/token_protector.h"

namespace nuvela::keyring {
namespace {

TEST(TokenProtector, SealsWithAPerUserKeyMadeOnce) {
  auto keys = std::make_shared<testing::MemoryKeyStore>();
  TokenProtector p(keys);
  auto a = p.protect("tok-123");
  ASSERT_TRUE(a.ok()) << a.error().chain();
  auto b = p.protect("tok-123");
  ASSERT_TRUE(b.ok());
  // The second seal loads the key that the first one stored.
  EXPECT_EQ(keys->stores(), 1);
  EXPECT_TRUE(TokenProtector::is_sealed(a.value()));
  EXPECT_EQ(a.value().find("tok-123"), std::string::npos);
  EXPECT_NE(a.value(), b.value());  // a fresh nonce each time
  EXPECT_EQ(p.unprotect(a.value()).value(), "tok-123");
  EXPECT_EQ(p.unprotect(b.value()).value(), "tok-123");
  EXPECT_EQ(p.protect("").ok(), true);
  // An empty token is valid; its box holds just nonce and tag.
  EXPECT_EQ(p.unprotect(p.protect("").value()).value(), "");
  EXPECT_FALSE(TokenProtector::is_sealed("eyJhbGciOi.abc-_"));
}

TEST(TokenProtector, RefusesWhatItCannotOpen) {
  auto keys = std::make_shared<testing::MemoryKeyStore>();
  TokenProtector p(keys);
  std::string sealed = p.protect("secret").value();

  std::string tampered = sealed;
  // With 24 bytes of nonce, 16 of tag and 6 of token the box has 46 bytes, whose base64 ends in
  // two "=". The third character from the end is thus the last that carries data, and the swap
  // guarantees that it changes.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // In turn: an altered box, nothing after the prefix, text that is not base64, three bytes where
  // at least 40 are needed, and no prefix.
  for (const std::string& bad : {tampered, std::string("nv1:"), std::string("nv1:!!!"), std::string("nv1:AAAA"),
                                 std::string("plain")})
    EXPECT_FALSE(p.unprotect(bad).ok()) << bad;

  // Another user's key (or a lost one) does not open it.
  auto other = std::make_shared<testing::MemoryKeyStore>();
  TokenProtector q(other);
  // Gives q a key of its own, so the refusal below comes from a wrong key and not from a missing
  // one.
  ASSERT_TRUE(q.protect("x").ok());
  EXPECT_FALSE(q.unprotect(sealed).ok());
  keys->forget();
  EXPECT_FALSE(p.unprotect(sealed).ok());
}

TEST(TokenProtector, NothingIsSealedWithoutAKeyStore) {
  auto keys = std::make_shared<testing::MemoryKeyStore>();
  keys->set_available(false);
  TokenProtector p(keys);
  EXPECT_FALSE(p.protect("secret").ok());
  EXPECT_EQ(keys->stores(), 0);
}

TEST(TokenProtector, ConcurrentFirstSealsShareOneKey) {
  auto keys = std::make_shared<testing::MemoryKeyStore>();
  TokenProtector p(keys);
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock as long as it keeps its size.
  for (size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] { sealed[i] = p.protect("t" + std::to_string(i)).value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(keys->stores(), 1);
  // Had a second key replaced the first, tokens sealed under the first would fail here.
  for (size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(p.unprotect(sealed[i]).value(), "t" + std::to_string(i));
}

// Run by tools/testing/with_keyring.sh (a private session bus with gnome-keyring).
TEST(SecretService, KeepsTheKeyAcrossProtectors) {
  // The test stores an item and expects to find none beforehand, so it needs a keyring of its own.
  if (!std::getenv("NUVELA_SECRET_SERVICE_TEST")) GTEST_SKIP() << "needs tools/testing/with_keyring.sh";
  auto store = secret_service_key_store();
  auto before = store->load();
  ASSERT_TRUE(before.ok()) << before.error().chain();
  EXPECT_FALSE(before.value().has_value());

  std::string sealed = TokenProtector(store).protect("bearer-token").value();
  auto key = store->load();
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key.value().has_value());
  // A new protector, as after a restart, opens what the first sealed.
  TokenProtector again(secret_service_key_store());
  EXPECT_EQ(again.unprotect(sealed).value(), "bearer-token");
  EXPECT_EQ(again.protect("other").ok(), true);
  // The second protector sealed with the stored key and did not replace it.
  EXPECT_EQ(store->load().value(), key.value());
}

}  // namespace
}  // namespace nuvela::keyring
