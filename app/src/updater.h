#pragma once
// The program's side of updates and of the start at log-in: the one update check at start-up
// (which tells the page through "update-available"), the install command, and the autostart
// switch. The shell wires these bodies to its dispatcher and its event sink.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/error.h"
#include "platform/update/autostart.h"

namespace nuvela::updater {

inline constexpr std::string_view kLogTarget = "nuvela::updater";
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";

struct UpdaterSettings {
  std::string endpoint;         // manifest URL pattern; default: the build's
  std::string public_key;       // release-signing key; default: the build's
  std::string current_version;  // default: the program's version
  std::string ca_file;          // certificate authorities to trust instead of the system's (tests)
  // The installed program an update replaces; empty: the running program.
  std::filesystem::path program;
  // argv (argv[0] included) of the updated program; empty: this process's own arguments.
  std::vector<std::string> restart_args;
  // Runs just before the updated program takes over this process: release here what must not
  // live on in it, such as the single-instance lock.
  std::function<void()> before_restart;

  // The compiled-in endpoint and key, and the program's version.
  static UpdaterSettings from_build();
};

// The payload of "update-available": {"version": ..., "body": notes or null}, in this order.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> body;
  nlohmann::ordered_json to_json() const;
};

// Sends an event to the page; failures are the sink's business.
using EmitEvent = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The start-up task: one check; "update-available" when a newer version exists, else a log line.
void check_for_update(const UpdaterSettings& settings, const EmitEvent& emit);

// Checks again, downloads, verifies and installs, then runs the new program in place of this
// process with the same arguments. Returns only on failure, with the text for the page.
Status install_update(const UpdaterSettings& settings);

// Whether the program starts with the session; false when that cannot be read.
bool autostart_get();
bool autostart_get(const update::AutostartEntry& entry);
// Switches the start with the session and answers the state read back, or the failure's text.
Result<bool> autostart_set(bool enabled);
Result<bool> autostart_set(const update::AutostartEntry& entry, bool enabled);

}  // namespace nuvela::updater
