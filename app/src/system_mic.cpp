#include "app/src/system_mic.h"

#include "engine/src/devices.h"

namespace nuvela::system_mic {

bool virtual_mic_is_default(const std::optional<std::string>& cable,
                            const std::optional<std::string>& default_input) {
  if (!cable || !default_input) return false;
  return *default_input == output::virtual_mic_display_name(*cable);
}

SystemMicStatus status() {
  SystemMicStatus s;
  const std::optional<std::string> cable = output::find_virtual_cable();
  // The default device is only asked for when there is a cable to compare it with.
  if (cable) s.active = virtual_mic_is_default(cable, capture::default_input_device_name());
  return s;
}

}  // namespace nuvela::system_mic
