// The stored account with the desktop's real Secret Service; run by tools/testing/with_keyring.sh
// (a private session bus with gnome-keyring), skipped elsewhere.
#include <cstdlib>

#include "app/tests/account/account_fixture.h"

namespace nuvela::account::testing {
namespace {

TEST_F(AccountTest, SecretServiceKeepsTheAccountAcrossRestarts) {
  if (!std::getenv("NUVELA_SECRET_SERVICE_TEST")) GTEST_SKIP() << "needs tools/testing/with_keyring.sh";
  auto protector = std::make_shared<keyring::TokenProtector>(keyring::secret_service_key_store());
  auto state = load_account_state(app_dir_, Service{}, protector);
  save_account(*state, StoredAccount{"desk-token", "d@x"});
  std::string text = read_file(account_file());
  EXPECT_EQ(text.find("desk-token"), std::string::npos);
  EXPECT_EQ(text.substr(0, 14), "{\"token\":\"nv1:");
  EXPECT_EQ(log_.text(), "");

  // A restart: a new protector over the same Secret Service opens it.
  auto restarted = load_program_account_state(app_dir_);
  EXPECT_EQ(restarted->token(), "desk-token");
  EXPECT_EQ(account_status(*restarted), (AccountStatus{true, "d@x"}));
}

}  // namespace
}  // namespace nuvela::account::testing
