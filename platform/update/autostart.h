#pragma once
// Starting with the session: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/nuvela.desktop
// (~/.config when XDG_CONFIG_HOME is unset or not absolute), whose Exec line runs the program by
// its quoted absolute path with "--minimized". Switching off removes the entry. The state lives in
// that file only.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace nuvela::update {

inline constexpr std::string_view kAutostartFileName = "nuvela.desktop";
inline constexpr std::string_view kMinimizedFlag = "--minimized";

class AutostartEntry {
 public:
  AutostartEntry(std::filesystem::path config_home, std::filesystem::path program)
      : config_home_(std::move(config_home)), program_(std::move(program)) {}
  // For this process: the user's configuration folder and the running program's own path.
  static Result<AutostartEntry> for_current_user();

  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path file() const { return config_home_ / "autostart" / std::string(kAutostartFileName); }

  // On when the entry exists and is not switched off inside (Hidden=true, or the desktop's
  // X-GNOME-Autostart-enabled=false). An entry that cannot be read is an error.
  Result<bool> is_enabled() const;
  // Writes the entry (replacing any earlier one in one step), creating the folder when needed.
  Status enable() const;
  // Removes the entry; no entry is not an error.
  Status disable() const;

 private:
  std::filesystem::path config_home_;
  std::filesystem::path program_;
};

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
Result<std::filesystem::path> user_config_home();
// The running program's absolute path.
Result<std::filesystem::path> current_program();

// One argument of a desktop entry's Exec key, always in double quotes, escaped for both the
// quoting and the key's string value. "%" doubles. Fails on characters an Exec line cannot carry.
Result<std::string> desktop_exec_argument(std::string_view arg);

}  // namespace nuvela::update
