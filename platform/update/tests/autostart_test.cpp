/*
 * Checks how the program's path is quoted for an autostart entry and when an entry counts as
 * switched on. The second test works on a real file in a temporary folder.
 */
#include <gtest/gtest.h>

#include "platform/update/autostart.h"
#include "platform/update/testing/signing.h"

namespace nuvela::update {
namespace {

TEST(Autostart, QuotesTheProgramForTheExecLine) {
  // Two escapes stack up: quoting turns a double quote into \" and the string value then doubles
  // that backslash. A single backslash becomes four by the same route.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/a/.local/bin/nuvela", R"("/home/a/.local/bin/nuvela")"},
      {"/home/a b/bin/nuvela", R"("/home/a b/bin/nuvela")"},
      {"/x/\"q\"/$HOME/`id`/n", R"("/x/\\"q\\"/\\$HOME/\\`id\\`/n")"},
      {"/x\\y/100%/n", R"("/x\\\\y/100%%/n")"},
      {"/x/'single'/n", R"("/x/'single'/n")"},
  };
  for (const auto& [path, quoted] : cases) {
    Result<std::string> r = desktop_exec_argument(path);
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r.value(), quoted) << path;
  }
  // A raw line break would end the Exec key early.
  EXPECT_FALSE(desktop_exec_argument("/x/new\nline").ok());
}

TEST(Autostart, RespectsAnEntrySwitchedOffInside) {
  testing::TempDir dir;
  AutostartEntry entry(dir.path(), "/opt/nuvela/nuvela");
  // Must come first: it creates the autostart folder, which write_file below does not do.
  ASSERT_TRUE(entry.enable().ok());
  const std::string text = testing::read_file(entry.file());
  EXPECT_NE(text.find("\nExec=\"/opt/nuvela/nuvela\" --minimized\n"), std::string::npos) << text;
  EXPECT_TRUE(entry.is_enabled().value());
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    testing::write_file(entry.file(), "[Desktop Entry]\nType=Application\nExec=nuvela\n" + std::string(off) + "\n");
    EXPECT_FALSE(entry.is_enabled().value()) << off;
  }
  // The same keys in another group say nothing about the entry.
  testing::write_file(entry.file(), "[Desktop Entry]\nExec=nuvela\n[Desktop Action x]\nHidden=true\n");
  // Exec differs from the entry's own program here, yet the entry still counts as on.
  EXPECT_TRUE(entry.is_enabled().value());
}

}  // namespace
}  // namespace nuvela::update
