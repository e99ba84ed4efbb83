#pragma once
// What the page learns about the virtual microphone. The virtual cable is put on the machine by
// the installer (on Linux: a null sink described "CABLE Input" whose remap source is described
// "NUVELA Microphone"); the program only looks for it and never installs anything itself.
#include <optional>
#include <string>
#include <string_view>

namespace nuvela::driver {

// The reply of the install request: the program cannot install the cable on its own.
inline constexpr std::string_view kReinstallText = "Réinstallez NUVELA : son installeur inclut le micro virtuel.";

struct DriverStatus {
  std::optional<std::string> device;    // "CABLE Input" when the cable is present
  bool can_install = false;             // the program never installs the cable
  std::optional<std::string> mic_name;  // what call programs show for it, when present
  // `upgrade` is always null and has no field.
};

// The status from the cable's name as found among the devices (none: no cable).
DriverStatus driver_status(const std::optional<std::string>& cable);
// Asks the sound system; an enumeration that fails counts as no cable.
DriverStatus virtual_driver_status();

}  // namespace nuvela::driver
