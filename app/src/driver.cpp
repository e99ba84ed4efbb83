/*
 * Builds the status from an optional cable name; without one, device and mic_name stay empty.
 */
#include "app/src/driver.h"

#include "engine/src/devices.h"

namespace nuvela::driver {

DriverStatus driver_status(const std::optional<std::string>& cable) {
  DriverStatus status;
  if (cable) {
    status.device = *cable;
    status.mic_name = output::virtual_mic_display_name(*cable);
  }
  return status;
}

DriverStatus virtual_driver_status() { return driver_status(output::find_virtual_cable()); }

}  // namespace nuvela::driver
