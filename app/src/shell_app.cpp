/*
 * Implements the application handle by forwarding to the desktop shell's free functions; its only
 * own state is the tray callback. A restart replaces the process image and passes on the same
 * arguments.
 */
#include "app/src/shell_app.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/src/app_config.h"
#include "platform/shell/app_data.h"
#include "platform/shell/launch_args.h"
#include "platform/shell/shell.h"

namespace nuvela::app {

bool is_minimized_launch() {
  const auto args = shell::process_args();
  return shell::has_flag(args, "--minimized");
}

void ShellApp::emit(std::string_view event, const Json& payload) { shell::emit_event(event, payload); }

void ShellApp::show_main_window() { shell::show_main_window(); }

// Calling an empty std::function would throw, hence the test.
Status ShellApp::update_tray(bool on) { return tray_updater ? tray_updater(on) : Status(); }

Result<std::filesystem::path> ShellApp::app_data_dir() const { return shell::resolve_app_data_dir(kIdentifier); }

bool ShellApp::started_minimized() const { return is_minimized_launch(); }

void ShellApp::exit(int code) { shell::exit_process(code); }

Status ShellApp::restart() {
  auto args = shell::process_args();
  // The pointers refer into args, which must stay unchanged until execv; the array has to end with
  // a null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Buffered output would be lost when exec replaces the process.
  std::fflush(nullptr);
  // Our own descriptors (the session bus, the instance lock) are closed on exec, so the new
  // process becomes the running instance.
  ::execv("/proc/self/exe", argv.data());
  return Error("Cannot restart NUVELA", Error(std::strerror(errno)));
}

}  // namespace nuvela::app
