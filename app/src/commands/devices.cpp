// Device lists, the virtual driver and the system microphone. None of these takes a lock of the
// program: they only ask the sound system.
#include "app/src/commands/devices.h"

#include <string>
#include <vector>

#include "app/src/driver.h"
#include "app/src/system_mic.h"
#include "engine/src/devices.h"

namespace nuvela::commands {
namespace {

// One {"name": ...} object per device, in the sound system's order; a failed listing replies its
// own outermost text ("Failed to enumerate input devices", ...).
Result<Json> device_list(Result<std::vector<std::string>> names) {
  if (!names) return names.take_error();
  Json list = Json::array();
  for (std::string& name : names.value()) {
    Json info = Json::object();
    info["name"] = std::move(name);
    list.push_back(std::move(info));
  }
  return list;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

Result<Json> list_input_devices() { return device_list(capture::list_input_devices()); }

Result<Json> list_virtual_input_devices() { return device_list(capture::list_virtual_input_devices()); }

Result<Json> list_output_devices() { return device_list(output::list_output_devices()); }

Result<Json> virtual_driver_status(AppHandle&) {
  const driver::DriverStatus status = driver::virtual_driver_status();
  Json reply = Json::object();
  reply["device"] = optional_text(status.device);
  reply["can_install"] = status.can_install;
  reply["mic_name"] = optional_text(status.mic_name);
  reply["upgrade"] = nullptr;
  return reply;
}

Result<Json> install_virtual_driver(AppHandle&) { return Error(std::string(driver::kReinstallText)); }

Result<Json> system_mic_status() {
  const system_mic::SystemMicStatus status = system_mic::status();
  Json reply = Json::object();
  reply["supported"] = status.supported;
  reply["enabled"] = status.enabled;
  reply["active"] = status.active;
  return reply;
}

Result<Json> system_mic_set(AppHandle&, EngineState&, bool) { return Error(std::string(system_mic::kUnsupportedText)); }

}  // namespace nuvela::commands
