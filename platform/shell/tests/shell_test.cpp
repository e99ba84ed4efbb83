/*
 * Checks the parts of the shell that run without a window: finding and creating the app-data
 * folder, launch flags, the grant for platform calls, the script policy and the reply envelope.
 * Results are compared with tables and literal values, so these spell out the exact behaviour
 * callers rely on. The tests share no state and can run in any order. One works in a temporary
 * folder and one reads the real process arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/shell/app_data.h"
#include "platform/shell/assets.h"
#include "platform/shell/envelope.h"
#include "platform/shell/grant.h"
#include "platform/shell/launch_args.h"

namespace nuvela::shell {
namespace {

// Each case is a whole fake environment, so the real one has no influence. An absolute
// XDG_DATA_HOME wins; a relative or empty one is passed over for HOME, and when HOME is not
// absolute either the result is an error, never a folder relative to the working directory.
TEST(AppData, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: no folder
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.nuvela.desktop"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.nuvela.desktop"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.nuvela.desktop"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.nuvela.desktop"},
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "rel"}}, nullptr},
      {{{"HOME", ""}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    // A name missing from the map gives null, as getenv does, which keeps unset and empty apart.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto r = resolve_app_data_dir("com.nuvela.desktop", env);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.want;
      EXPECT_EQ(r.value(), std::filesystem::path(c.want));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "no app config dir");
    }
  }
}

TEST(AppData, CreatesPrivateFolders) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/nv-shell-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path root(tmpl);
  const auto dir = root / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  ASSERT_TRUE(ensure_private_dir(dir).ok());  // existing: fine
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. The parent is checked too, since a folder made
  // on the way must be just as private.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::create_directories(root / "file-parent");
  std::ofstream(root / "plain") << "x";
  // A regular file in the way is an error, both as the target and as its parent.
  EXPECT_FALSE(ensure_private_dir(root / "plain").ok());
  EXPECT_FALSE(ensure_private_dir(root / "plain" / "below").ok());
  std::filesystem::remove_all(root);
}

// The whole argument must match, letter case included, so "--minimized=true" does not count. Its
// position does not matter, and an empty list gives false.
TEST(LaunchArgs, MinimizedOnlyAsTheExactArgument) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"nuvela", "--minimized"}, true},
      {{"nuvela", "--x", "--minimized", "--y"}, true},
      {{"--minimized"}, true},  // the program path counts too
      {{"nuvela"}, false},
      {{"nuvela", "--Minimized"}, false},
      {{"nuvela", "--MINIMIZED"}, false},
      {{"nuvela", "--minimized=true"}, false},
      {{"nuvela", "--minimized "}, false},
      {{"nuvela", "-minimized"}, false},
      {{"nuvela", "--minimize"}, false},
      {{"nuvela", "minimized"}, false},
      {{}, false},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(has_flag(args, "--minimized"), want) << ::testing::PrintToString(args);
}

TEST(LaunchArgs, ReadsTheProcessArguments) {
  auto args = process_args();
  ASSERT_FALSE(args.empty());
  // Holds only while the test program's path contains this name.
  EXPECT_NE(args[0].find("nv_shell_tests"), std::string::npos);
}

TEST(Grant, AllowsTheCoreDefaultsAndShowOnlyForMainAndOurPage) {
  // Adding a call to the grant or removing one changes this count, so both are updated together.
  EXPECT_EQ(granted_platform_calls().size(), 93u);
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|show", "plugin:app|version",
                          "plugin:tray|set_tooltip", "plugin:path|join"})
    EXPECT_TRUE(platform_call_granted(key, "main", true)) << key;
  for (const char* key : {"plugin:window|hide", "plugin:window|close", "plugin:window|set_size", "plugin:window|set_focus",
                          "plugin:window|minimize", "plugin:app|exit", "plugin:webview|create_webview",
                          "plugin:autostart|enable", "plugin:autostart|is_enabled", "plugin:updater|check",
                          "plugin:updater|download_and_install", "plugin:event|Listen", "plugin:event|listen ",
                          "event|listen", "start_engine"})
    EXPECT_FALSE(platform_call_granted(key, "main", true)) << key;
  // Only the window label differs here, and only the page flag in the next check: each condition
  // alone is enough to refuse.
  EXPECT_FALSE(platform_call_granted("plugin:window|show", "other", true));
  EXPECT_FALSE(platform_call_granted("plugin:window|show", "main", false));
  EXPECT_TRUE(is_platform_call("plugin:window|show"));
  EXPECT_FALSE(is_platform_call("start_engine"));
}

TEST(Assets, PolicyGetsTheHashSourcesInScriptSrc) {
  const std::string_view base = "default-src 'self'; script-src 'self'; object-src 'none'";
  const std::string_view hash[] = {"'sha256-abc='"};
  // The hash joins the end of script-src alone; default-src and object-src stay as they were.
  EXPECT_EQ(policy_with_hashes(base, hash), "default-src 'self'; script-src 'self' 'sha256-abc='; object-src 'none'");
  EXPECT_EQ(policy_with_hashes(base, {}), base);
  // script-src is the last directive here, with no semicolon to mark its end.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", hash),
            "default-src 'self'; script-src 'self' 'sha256-abc='");
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/app.js"), "text/javascript");
  EXPECT_EQ(mime_type("/style.css"), "text/css");
  EXPECT_EQ(mime_type("/img/nuvela.png"), "image/png");
}

TEST(Envelope, CarriesTheValueOrTheBareErrorText) {
  // A null value is still written out, so a successful reply has its "value" key even when there
  // is nothing to return.
  EXPECT_EQ(encode_envelope(true, Json()), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_envelope(true, Json::array({1, "a"})), R"({"ok":true,"value":[1,"a"]})");
  EXPECT_EQ(encode_envelope(false, Json("Invalid strength")), R"({"ok":false,"error":"Invalid strength"})");
  // Neither the closing tag nor U+2028 is escaped; both come out as they went in.
  EXPECT_EQ(encode_envelope(false, Json("</script>\u2028")), "{\"ok\":false,\"error\":\"</script>\u2028\"}");
}

}  // namespace
}  // namespace nuvela::shell
