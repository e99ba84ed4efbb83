#pragma once
// The program's window and its page: a GTK application holding one web view that shows the
// compiled-in page through our own secure URI scheme, the bridge between the page and the
// program's commands, and single instance. Runs the main loop on the calling (main) thread.
//
// Page calls reach the program on one command thread, in the order they were made, once the
// setup hook has returned; platform calls ("plugin:...") are answered by the shell itself, within
// the page's grant.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/shell/assets.h"
#include "platform/shell/envelope.h"

namespace nuvela::shell {

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 380, height = 760;
  int min_width = 380, min_height = 480;
  int max_width = 380;  // the height has no maximum
};

struct ShellConfig {
  std::string identifier;  // the single-instance key and the app-data folder's name
  std::string product;
  std::string version;
  WindowSettings window;
  std::string start_page = "index.html";
  std::string policy;  // content security policy sent with every HTML page
  const AssetTable* assets = nullptr;
};

// Answers one page call; callable once, from any thread.
using Respond = std::function<void(bool ok, Json value)>;

struct ShellHooks {
  // A page call of the program's own commands, on the command thread. False when `name` is not a
  // command: the shell then rejects the call.
  std::function<bool(std::string name, Json args, Respond respond)> command;
  // Runs once on the main thread, when the window exists (hidden). An error ends the process.
  std::function<Status()> setup;
};

// The URI scheme of our page and its origin.
inline constexpr std::string_view kScheme = "nuvela";
inline constexpr std::string_view kOrigin = "nuvela://localhost";

// Runs the program's window until the process ends, and ends it. A second start hands over to the
// running instance (which shows its window) and ends with 0. With "--automation" the
// window is created for a WebDriver session (tests only) and the instance is not unique.
[[noreturn]] void run_shell(ShellConfig config, ShellHooks hooks);

// The calls below work from any thread once run_shell has started.
// Sends an event to the page's listeners. The payload travels as JSON text that the page parses.
void emit_event(std::string_view event, const Json& payload);
void show_main_window();
// The app-data folder resolved at start-up (the process has ended with 101 when there is none).
const std::filesystem::path& app_data_dir();
// Ends the process at once with this exit code.
[[noreturn]] void exit_process(int code);

}  // namespace nuvela::shell
