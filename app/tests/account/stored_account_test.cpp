/*
 * Pins down the stored form of the account: which texts of account.json are accepted, what a save
 * writes and with which permissions, and what happens when sealing or writing fails. Most checks
 * write or save a file and then call load() for a new state, so they see what a restart would see.
 * A refused file counts as logged out, stays as it is and logs nothing, whereas a failed save does
 * leave a log line. The last test covers the session start kept in memory.
 */
#include <sys/stat.h>

#include <regex>

#include "app/tests/account/account_fixture.h"

namespace nuvela::account::testing {
namespace {

// Keeps the nine permission bits. If stat fails, the zeroed struct gives 0, which matches none of
// the expected modes.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(AccountTest, StoredFileForms) {
  std::string sealed = protector_->protect("sealed-tok").value();
  // Has a key store of its own, so its output is correctly formed but cannot be opened with the
  // key of protector_.
  keyring::TokenProtector stranger(std::make_shared<keyring::testing::MemoryKeyStore>());
  std::string foreign = stranger.protect("x").value();
  std::string tampered = sealed;
  // Picks a replacement that surely differs: a final 'A' becomes 'B', and anything else becomes
  // 'A'.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string text;
    bool accepted;
    std::string token = "";
    std::string email = "";
  };
  // Accepted are either member order, unknown extra members, a two-element array, and a token in
  // plain or sealed form; an empty token still counts as logged in. Refused are wrong types or
  // counts, text after the value, a byte order mark, bad UTF-8, control characters in the token
  // and duplicate keys, even when the duplicates sit inside an unknown member.
  const Case cases[] = {
      {R"({"token":"t","email":"a@b.c"})", true, "t", "a@b.c"},
      {R"({"email":"a@b.c","token":"t"})", true, "t", "a@b.c"},
      {" \t\r\n{ \"token\" : \"t\" , \"email\" : \"é\\u00e9\" , \"extra\": [1, {\"x\": null}] }\n ", true, "t", "éé"},
      {R"(["t","a@b.c"])", true, "t", "a@b.c"},
      {R"({"token":"","email":"a@b.c"})", true, "", "a@b.c"},
      {"{\"token\":\"" + sealed + "\",\"email\":\"s@x\"}", true, "sealed-tok", "s@x"},
      {"[\"" + sealed + "\",\"s@x\"]", true, "sealed-tok", "s@x"},
      {"{}", false},
      {R"({"token":"t"})", false},
      {R"({"token":"t","email":null})", false},
      {R"({"token":5,"email":"a"})", false},
      {R"(["t"])", false},
      {R"(["t","a","b"])", false},
      {R"(["t",1])", false},
      {R"("t")", false},
      {"", false},
      {"not json", false},
      {R"({"token":"t","email":"a"} x)", false},
      {R"({"token":"t","email":"a"}{})", false},
      {"\xEF\xBB\xBF{\"token\":\"t\",\"email\":\"a\"}", false},
      {R"({"token":"t","email":"a","token":"u"})", false},
      {R"({"token":"t","email":"a","x":{"k":1,"k":2}})", false},
      {R"({"token":"a\r\nX-Injected: 1","email":"a"})", false},
      {R"({"token":"a\u0000b","email":"a"})", false},
      {"{\"token\":\"" + foreign + "\",\"email\":\"s@x\"}", false},
      {"{\"token\":\"" + tampered + "\",\"email\":\"s@x\"}", false},
      {"{\"token\":\"t\",\"email\":\"\xFF\"}", false},
  };
  std::filesystem::create_directories(app_dir_);
  for (const Case& c : cases) {
    write_file(account_file(), c.text);
    auto state = load();
    AccountStatus status = account_status(*state);
    EXPECT_EQ(status.logged_in, c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(state->token(), c.token) << c.text;
      EXPECT_EQ(status.email, c.email) << c.text;
    } else {
      EXPECT_EQ(state->token(), std::nullopt);
      EXPECT_EQ(status.serialize(), R"({"logged_in":false,"email":null})");
      // Reads the file directly because the state only shows logged out; the error that explains
      // the refusal is visible here.
      auto read = StoredAccount::read(account_file(), *protector_);
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().message().find("struct StoredAccount"), std::string::npos);
    }
    EXPECT_EQ(read_file(account_file()), c.text) << "reading never changes the file";
  }
  // No file, or a folder in its place.
  std::filesystem::remove(account_file());
  EXPECT_FALSE(account_status(*load()).logged_in);
  // A directory at this path exists but cannot be read as a file; it must count as no account and
  // not raise an error.
  std::filesystem::create_directory(account_file());
  EXPECT_FALSE(account_status(*load()).logged_in);
  EXPECT_EQ(log_.text(), "") << "a refused file says nothing";
}

TEST_F(AccountTest, WrittenFormIsCompactSealedAndPrivate) {
  auto state = load();
  // Loading alone must not create the folder; the save below does.
  ASSERT_FALSE(std::filesystem::exists(app_dir_));
  save_account(*state, StoredAccount{"secret-token", "\"quoted\"\\ é\n"});
  ASSERT_TRUE(std::filesystem::exists(account_file())) << "the folder is made first";
  std::string text = read_file(account_file());
  // regex_match covers the whole text, so extra spaces, members or a final line break would fail.
  // Quote, backslash and line feed are escaped in the e-mail, while é stays as plain UTF-8.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"re(\{"token":"nv1:[A-Za-z0-9+/=]+","email":"\\"quoted\\"\\\\ é\\n"\})re")))
      << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  // Owner only, for the file and also for the folder that the save created.
  EXPECT_EQ(mode_of(account_file()), 0600u);
  EXPECT_EQ(mode_of(app_dir_), 0700u);
  auto again = load();
  EXPECT_EQ(again->token(), "secret-token");
  EXPECT_EQ(account_status(*again).email, "\"quoted\"\\ é\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir_), {}), 1) << "no temporary file left";

  // Extra members and the array form give way to the written form at the next write.
  write_file(account_file(), R"(["plain","p@x"])");
  auto from_array = load();
  // The token was stored in plain form and is accepted as such; this save is what turns it into
  // the sealed form.
  save_account(*from_array, StoredAccount{from_array->token().value(), "p@x"});
  EXPECT_EQ(read_file(account_file()).substr(0, 14), "{\"token\":\"nv1:");
  EXPECT_EQ(load()->token(), "plain");

  AccountStatus in{true, "a\"b"};
  EXPECT_EQ(in.serialize(), R"({"logged_in":true,"email":"a\"b"})");
  EXPECT_EQ(in.to_json().dump(), R"({"logged_in":true,"email":"a\"b"})");
  EXPECT_EQ(AccountStatus{}.to_json().dump(), R"({"logged_in":false,"email":null})");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(AccountTest, WithoutTheSecretServiceTheTokenIsNeverWritten) {
  auto state = load();
  save_account(*state, StoredAccount{"old-token", "old@x"});
  std::string before = read_file(account_file());
  // The store goes away after one good save, so there is an older file that a careless write could
  // empty or replace.
  keys_->set_available(false);
  save_account(*state, StoredAccount{"new-token", "new@x"});
  EXPECT_EQ(read_file(account_file()), before) << "the previous file stays";
  std::string logged = log_.text();
  EXPECT_NE(logged.find("WARN"), std::string::npos);
  EXPECT_NE(logged.find("nuvela::account"), std::string::npos);
  EXPECT_NE(logged.find("Écriture de account.json impossible : "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("new-token"), std::string::npos);
  // One line break means one log line for the one failed save.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);

  // The same when no file was there: none appears.
  std::filesystem::remove(account_file());
  save_account(*state, StoredAccount{"new-token", "new@x"});
  EXPECT_FALSE(std::filesystem::exists(account_file()));
}

TEST_F(AccountTest, AWriteFailureLogsTheSystemTextAndForgetIsQuiet) {
  auto state = load();
  // A non-empty directory in the file's place blocks both opening it for writing and renaming a
  // file over it, so the save must fail.
  std::filesystem::create_directories(app_dir_ / "account.json" / "in-the-way");
  save_account(*state, StoredAccount{"t", "e"});
  EXPECT_NE(log_.text().find("Écriture de account.json impossible : "), std::string::npos) << log_.text();
  std::filesystem::remove_all(app_dir_ / "account.json");

  // Forgetting with no file deletes nothing and says nothing; with one, deletes it.
  auto quiet = std::make_shared<CapturedLog>();
  // quiet has taken over from log_, so its text leaves out the failure logged above. The state
  // holds no account yet and no file exists at this point.
  forget_account(*state);
  save_account(*state, StoredAccount{"t", "e"});
  // Puts the account into memory as well, so that the next forget has both a file and a logged-in
  // state to clear.
  state->replace_stored({"t", "e"});
  EXPECT_TRUE(account_status(*state).logged_in);
  forget_account(*state);
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_FALSE(account_status(*state).logged_in);
  EXPECT_EQ(quiet->text(), "");
}

// Taking the record also clears it, which is what keeps one session from being reported twice. Of
// the two starts set here, {1, 2} is lost and {3, 4} comes back; the next take is empty.
TEST_F(AccountTest, SessionStartIsTakenOnce) {
  auto state = load();
  EXPECT_FALSE(state->take_session_start());
  Instant t = now();
  state->set_session_start({1, 2, t});
  state->set_session_start({3, 4, t});  // a second start replaces the first
  auto taken = state->take_session_start();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dropped_frames_at_start, 3u);
  EXPECT_EQ(taken->underruns_at_start, 4u);
  EXPECT_FALSE(state->take_session_start());
}

}  // namespace
}  // namespace nuvela::account::testing
