#pragma once
// The engine's view of the audio devices: which microphone to open, which playback device each
// pipeline plays into, default stream configurations, the name lists shown on the page, and what
// kind of device a name belongs to. Nothing is cached: every call asks the device layer afresh.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/device.h"
#include "platform/core/error.h"

namespace nuvela {

using audio::DeviceConfig;

// The kind of a microphone; the name is what the session report carries.
enum class DeviceKind : uint8_t { Builtin, Usb, Bluetooth, Virtual, Other, Unknown };
std::string_view device_kind_name(DeviceKind kind);

// The name with the full Unicode lower-case mapping (for word tests only).
std::string lowercase(std::string_view utf8);

}  // namespace nuvela

namespace nuvela::capture {

// Lower-case words, tested in this order as substrings of the lower-cased name.
inline constexpr std::array<std::string_view, 5> VIRTUAL_DEVICE_WORDS = {"cable", "blackhole", "virtual",
                                                                         "vb-audio", "nuvela"};
// " buds" matches only with a space before it.
inline constexpr std::array<std::string_view, 9> BLUETOOTH_WORDS = {
    "bluetooth", "hands-free", "handsfree", "mains libres", "mains-libres", "airpods", " buds", "wh-1000", "wf-1000"};
inline constexpr std::array<std::string_view, 1> USB_WORDS = {"usb"};
inline constexpr std::array<std::string_view, 13> BUILTIN_WORDS = {
    "built-in", "builtin", "internal", "intégré", "integre", "interne", "macbook", "microphone array",
    "réseau de microphones", "realtek", "conexant", "smart sound", "cirrus"};

bool is_virtual_device(std::string_view name);
DeviceKind classify_device(std::string_view name);
// What engine start records for the opened microphone ("" when its name cannot be read).
DeviceKind device_kind(std::string_view name);

// The named input device (exact name), or without a name the default one, where a virtual
// default gives way to the first real microphone.
Result<audio::Device> find_input_device(const std::optional<std::string>& name);
// Names of the real (virtual) microphones, in the layer's order.
Result<std::vector<std::string>> list_input_devices();
Result<std::vector<std::string>> list_virtual_input_devices();
std::optional<std::string> default_input_device_name();
// Logs "Input device config"; a configuration of 0 Hz or 0 channels counts as no configuration.
Result<DeviceConfig> default_input_config(const audio::Device& device);
// The first playback device whose name is not virtual (an unreadable name counts as real).
std::optional<audio::Device> real_output_device();

}  // namespace nuvela::capture

namespace nuvela::output {

inline constexpr std::string_view kVirtualCableName = "CABLE Input";
inline constexpr std::string_view kProgramOutputName = "NUVELA Output";
inline constexpr std::string_view kVirtualMicDisplayName = "NUVELA Microphone";

// The first playback device whose name contains `name`, else the first device of either
// direction that does.
Result<audio::Device> find_output_device(std::string_view name);
// "CABLE Input" when some device's name contains it.
std::optional<std::string> find_virtual_cable();
Result<audio::Device> virtual_output_device();
// Logs "Output device config"; "NUVELA Output" falls back to 2 channels, 48 kHz, F32.
Result<DeviceConfig> output_config(const audio::Device& device);
Result<std::vector<std::string>> list_output_devices();
std::string virtual_mic_display_name(std::string_view name);

}  // namespace nuvela::output
