/*
 * Looks for a newer version, installs it and restarts into it, and reads or changes the autostart
 * entry. The check and the install each create their own updater and ask for the offer anew, so
 * the install may find a different version from the one announced, or none. The check reports
 * through the log and an event, while the install returns its errors to the caller.
 */
#include "app/src/updater.h"

#include "platform/core/log.h"
#include "platform/shell/launch_args.h"
#include "platform/update/build_config.h"
#include "platform/update/install.h"
#include "platform/update/updater.h"

namespace nuvela::updater {
namespace {

Result<update::Updater> obtain(const UpdaterSettings& s) {
  update::UpdaterConfig config;
  config.endpoint = s.endpoint;
  config.public_key = s.public_key;
  config.current_version = s.current_version;
  config.ca_file = s.ca_file;
  return update::Updater::create(std::move(config));
}

}  // namespace

UpdaterSettings UpdaterSettings::from_build() {
  UpdaterSettings s;
  s.endpoint = update::kUpdateEndpoint;
  s.public_key = update::kUpdatePublicKey;
  s.current_version = update::kBuildVersion;
  return s;
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = version;
  // A missing body is sent as an explicit null, so the page finds the key either way.
  j["body"] = body ? nlohmann::ordered_json(*body) : nlohmann::ordered_json(nullptr);
  return j;
}

void check_for_update(const UpdaterSettings& settings, const EmitEvent& emit) {
  Result<update::Updater> updater = obtain(settings);
  if (!updater) {
    NV_DEBUG(kLogTarget, "Updater not configured: " + updater.error().message());
    return;
  }
  // Two layers to tell apart: an error means the check failed, an empty optional means there is
  // nothing newer.
  Result<std::optional<update::UpdateOffer>> offer = updater->check();
  if (!offer) {
    NV_WARN(kLogTarget, "Update check failed: " + offer.error().message());
    return;
  }
  if (!offer->has_value()) {
    NV_INFO(kLogTarget, "NUVELA is up to date");
    return;
  }
  const update::UpdateOffer& o = **offer;
  NV_INFO(kLogTarget, "Update available", {"version", o.version});
  if (emit) emit(kUpdateAvailableEvent, UpdateInfo{o.version, o.notes}.to_json());
}

Status install_update(const UpdaterSettings& settings) {
  Result<update::Updater> updater = obtain(settings);
  if (!updater) return updater.take_error();
  Result<std::optional<update::UpdateOffer>> offer = updater->check();
  if (!offer) return offer.take_error();
  if (!offer->has_value()) return Error("No update available");
  const update::UpdateOffer& o = **offer;
  NV_INFO(kLogTarget, "Downloading update...", {"version", o.version});

  // Settled once before the download, so the file that is replaced and the file started afterwards
  // have the same path.
  std::filesystem::path program = settings.program;
  if (program.empty()) {
    Result<std::filesystem::path> self = update::current_program();
    if (!self) return self.take_error();
    program = std::move(self.value());
  }
  if (Status installed = updater->download_and_install(o, program); !installed) return installed;

  NV_INFO(kLogTarget, "Update installed, restarting", {"version", o.version});
  // Without arguments of its own, the restart repeats those of this process, so "--minimized"
  // carries over.
  const std::vector<std::string> args =
      settings.restart_args.empty() ? shell::process_args() : settings.restart_args;
  return update::exec_program(program, args, settings.before_restart);
}

// A failed query reads as off; callers cannot tell it from a disabled entry.
bool autostart_get(const update::AutostartEntry& entry) {
  Result<bool> on = entry.is_enabled();
  return on.ok() && on.value();
}

bool autostart_get() {
  Result<update::AutostartEntry> entry = update::AutostartEntry::for_current_user();
  return entry.ok() && autostart_get(entry.value());
}

// Returns the state read back after the change rather than echoing the request; a failure of
// either step is returned as an error.
Result<bool> autostart_set(const update::AutostartEntry& entry, bool enabled) {
  if (Status changed = enabled ? entry.enable() : entry.disable(); !changed) return changed.take_error();
  return entry.is_enabled();
}

Result<bool> autostart_set(bool enabled) {
  Result<update::AutostartEntry> entry = update::AutostartEntry::for_current_user();
  if (!entry) return entry.take_error();
  return autostart_set(entry.value(), enabled);
}

}  // namespace nuvela::updater
