#pragma once
// The system-microphone option: making the virtual microphone the system's default capture
// device while processing runs. The program does not offer it on Linux; it only reports whether
// the user made the virtual microphone the default themselves.
#include <optional>
#include <string>
#include <string_view>

namespace nuvela::system_mic {

inline constexpr std::string_view kUnsupportedText = "Option disponible sur Mac uniquement.";

struct SystemMicStatus {
  bool supported = false;  // the option exists on this platform
  bool enabled = false;    // the option is switched on
  bool active = false;     // the default capture device is the virtual microphone
};

// True when a cable is present and the default capture device carries the virtual
// microphone's display name, byte for byte.
bool virtual_mic_is_default(const std::optional<std::string>& cable,
                            const std::optional<std::string>& default_input);
// Asks the sound system; a failed query counts as no cable or no default device.
SystemMicStatus status();

}  // namespace nuvela::system_mic
