// The setup hook on a desktop of the test's own: with an empty application-data folder it shows
// the tray and writes nothing; a damaged speaker model costs one warning and start-up goes on.
#include "app/src/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/src/account/account_state.h"
#include "app/src/tray.h"
#include "app/tests/tray/desktop_session.h"
#include "platform/core/log.h"

namespace nuvela::app {
namespace {

using testing::pump_until;

std::vector<std::string> everything_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) found.push_back(e.path().string());
  return found;
}

// The hook leaves its threads running (the supervisor, the update check), as the program does. The
// program ends with _exit and never tears its statics down behind them, so a test process that ran
// the hook ends the same way, with the tests' verdict as its exit code.
class EndLikeTheProgram : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!hook_ran.load()) return;
    std::fflush(nullptr);
    std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
  static inline std::atomic<bool> hook_ran{false};
};
[[maybe_unused]] ::testing::Environment* const kEndLikeTheProgram =
    ::testing::AddGlobalTestEnvironment(new EndLikeTheProgram);

class SetupHook : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    EndLikeTheProgram::hook_ran = true;
    data_home = std::filesystem::temp_directory_path() / ("nuvela-setup-test-" + std::to_string(::getpid()));
    app_dir = data_home / "com.nuvela.desktop";
    std::filesystem::create_directories(app_dir);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    lines.clear();
    log::Subscriber s;
    s.color = false;
    s.write = [this](std::string_view l) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(l);
    };
    log::replace_for_tests(std::move(s));
  }
  void TearDown() override {
    log::replace_for_tests(std::nullopt);
    tray::remove_tray();
    std::error_code ec;
    std::filesystem::remove_all(data_home, ec);
  }
  // Warnings of the hook's own target (the update check, which cannot reach its service here,
  // logs under its own).
  std::vector<std::string> hook_warnings() {
    std::lock_guard lock(lines_mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find("WARN nuvela: ") != std::string::npos) out.push_back(l);
    return out;
  }

  // The hook's threads use these for the life of the process, so they are never destroyed (the
  // program ends the same way, without tearing them down behind its threads).
  static inline ShellApp& app = *new ShellApp;
  static inline ManagedState& state = *new ManagedState(startup_managed_state());
  std::filesystem::path data_home, app_dir;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

TEST_F(SetupHook, WithAnEmptyFolderShowsTheTrayAndWritesNothing) {
  const size_t items = desktop->watcher.items.size();
  ASSERT_TRUE(setup(app, state).ok());
  EXPECT_TRUE(pump_until([&] { return desktop->watcher.items.size() > items; })) << "no tray icon";
  ASSERT_TRUE(state.account);
  EXPECT_FALSE(state.account->status().logged_in);
  EXPECT_TRUE(app.update_tray(true).ok());  // "tray_set_state" now reaches the icon
  EXPECT_TRUE(everything_in(data_home) == std::vector<std::string>{app_dir.string()});
  EXPECT_TRUE(everything_in(app_dir).empty());
  EXPECT_TRUE(hook_warnings().empty());
  EXPECT_FALSE(state.state->lock()->engine.running());  // processing does not start by itself
}

TEST_F(SetupHook, ADamagedSpeakerModelCostsOneWarning) {
  std::filesystem::create_directories(app_dir / "models");
  {
    std::ofstream model(app_dir / "models" / "speaker_resnet34.onnx", std::ios::binary);
    model << "not a network, or a replaced one";
  }
  ASSERT_TRUE(setup(app, state).ok());
  const auto warnings = hook_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Voice Lock model load failed: "), std::string::npos) << warnings[0];
  EXPECT_FALSE(state.state->lock()->engine.voicelock()->model_loaded.load());
}

}  // namespace
}  // namespace nuvela::app
