// The autostart switch as the page drives it, with a temporary XDG_CONFIG_HOME: each step's reply,
// the entry on disk, and a folder that cannot hold the entry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/src/updater.h"
#include "platform/update/testing/signing.h"

namespace nuvela::updater {
namespace {

using update::testing::TempDir;

class ConfigHome {
 public:
  explicit ConfigHome(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigHome() {
    if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(Autostart, SwitchesOnAndOffAndReportsWhatItCannotDo) {
  TempDir dir;
  ConfigHome home(dir.path());
  const auto autostart = dir / "autostart";
  const auto entry = autostart / "nuvela.desktop";
  const std::string program = update::current_program().value().string();

  enum class Op { Get, On, Off };
  struct Step {
    const char* name;
    std::function<void()> arrange;
    Op op;
    std::optional<bool> reply;  // none: an error reply
    const char* error_prefix;
    bool entry_after;
  };
  const auto nothing = [] {};
  const Step steps[] = {
      {"status, never switched on", nothing, Op::Get, false, "", false},
      {"off while off", nothing, Op::Off, false, "", false},
      {"on", nothing, Op::On, true, "", true},
      {"status", nothing, Op::Get, true, "", true},
      {"on again", nothing, Op::On, true, "", true},
      {"off", nothing, Op::Off, false, "", false},
      {"status after off", nothing, Op::Get, false, "", false},
      // A file where the autostart folder should be: nothing can be written there.
      {"on, folder blocked", [&] { std::filesystem::remove_all(autostart); update::testing::write_file(autostart, "x"); },
       Op::On, std::nullopt, "Activation du démarrage automatique impossible (", false},
      {"status, folder blocked", nothing, Op::Get, false, "", false},
      // A folder where the entry should be: it can be neither read nor removed.
      {"status, entry unreadable",
       [&] { std::filesystem::remove(autostart); std::filesystem::create_directories(entry); }, Op::Get, false, "", true},
      {"off, entry not removable", nothing, Op::Off, std::nullopt, "Désactivation du démarrage automatique impossible (",
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.arrange();
    if (s.op == Op::Get) {
      EXPECT_EQ(autostart_get(), *s.reply);
    } else {
      Result<bool> r = autostart_set(s.op == Op::On);
      if (s.reply) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r.value(), *s.reply);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind(s.error_prefix, 0), 0u) << r.error().message();
      }
    }
    EXPECT_EQ(std::filesystem::exists(entry), s.entry_after);
    if (std::filesystem::is_regular_file(entry)) {
      const std::string text = update::testing::read_file(entry);
      EXPECT_NE(text.find("\nExec=\"" + program + "\" --minimized\n"), std::string::npos) << text;
      EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;
    }
  }
}

}  // namespace
}  // namespace nuvela::updater
