/*
 * Finds recording and playback devices by name and reads the stream configuration they would be
 * opened with. The capture side sorts names with the word lists, through lowercase() and
 * contains_any(), while the playback side looks for case-sensitive substrings. The calls need no
 * particular order, since the one thing kept between them is the locale used for case mapping. An
 * enumeration error is passed on with a heading by the functions that return a Result, and becomes
 * an empty answer in those that return an optional.
 */
#include "engine/src/devices.h"

#include <locale.h>
#include <wctype.h>

#include "platform/core/log.h"

namespace nuvela {
namespace {

constexpr const char* kCaptureTarget = "nuvela_engine::capture";
constexpr const char* kOutputTarget = "nuvela_engine::output";

// Decodes one UTF-8 sequence at s[i]; none for a malformed one (its byte is kept as it is).
std::optional<char32_t> decode(std::string_view s, size_t& i) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and break
  // the comparisons and shifts below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
  // such as 0xA9 fits no pattern and gives 0, which is rejected like a sequence cut off by the end
  // of the string.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  // The shifted mask keeps the payload bits of the lead byte. For "é" (C3 A9) it is 0x1F, leaving
  // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The index moves only on success, so after a malformed sequence the caller still stands on the
  // offending byte.
  i += len;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The C.UTF-8 locale's case tables, whatever the process locale is.
locale_t utf8_locale() {
  // Created on the first call and kept for the life of the process. It is null when the system
  // lacks this locale, which lowercase() has to check.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// The words must already be lower case, as only the name has been converted.
template <size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (lowered.find(w) != std::string_view::npos) return true;
  return false;
}

// Devices whose name cannot be read are left out, so the result can be shorter than the input and
// its positions don't match the device list.
std::vector<std::string> readable_names(const std::vector<audio::Device>& devices) {
  std::vector<std::string> out;
  for (const audio::Device& d : devices)
    if (Result<std::string> n = d.name()) out.push_back(std::move(n.value()));
  return out;
}

// A configuration the rest of the engine can divide by.
Status usable(const DeviceConfig& c) {
  if (c.sample_rate == 0 || c.channels == 0)
    return Error("the device reports " + std::to_string(c.sample_rate) + " Hz and " +
                 std::to_string(c.channels) + " channels");
  return {};
}

}  // namespace

std::string_view device_kind_name(DeviceKind kind) {
  // Indexed by the enum's numeric value, so the order here must follow DeviceKind and a new kind
  // needs an entry at the same place.
  static constexpr std::array<std::string_view, 6> kNames = {"builtin", "usb",   "bluetooth",
                                                             "virtual", "other", "unknown"};
  return kNames[static_cast<size_t>(kind)];
}

std::string lowercase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    std::optional<char32_t> cp = decode(utf8, i);
    if (!cp) {
      // Copies the one bad byte and steps past it, which keeps the loop advancing on malformed
      // input.
      out += utf8[i++];
      continue;
    }
    if (*cp < 0x80) {
      out += char(*cp >= 'A' && *cp <= 'Z' ? *cp + 32 : *cp);
    } else if (*cp == 0x130) {
      // towlower_l returns a single character, so this two-character result has to be written out
      // by hand.
      encode(U'i', out);  // capital I with dot above: the full mapping keeps the dot
      encode(0x307, out);
    } else {
      locale_t loc = utf8_locale();
      // Without the locale, non-ASCII letters keep their case, and a word such as "intégré" would
      // no longer match a name written "INTÉGRÉ".
      encode(loc ? char32_t(towlower_l(wint_t(*cp), loc)) : *cp, out);
    }
  }
  return out;
}

}  // namespace nuvela

namespace nuvela::capture {

bool is_virtual_device(std::string_view name) { return contains_any(lowercase(name), VIRTUAL_DEVICE_WORDS); }

// The first matching list wins, so the order of the tests matters: "Realtek USB Audio" has a word
// from both the USB and the built-in list and comes out as Usb.
DeviceKind classify_device(std::string_view name) {
  const std::string lowered = lowercase(name);
  if (contains_any(lowered, VIRTUAL_DEVICE_WORDS)) return DeviceKind::Virtual;
  if (contains_any(lowered, BLUETOOTH_WORDS)) return DeviceKind::Bluetooth;
  if (contains_any(lowered, USB_WORDS)) return DeviceKind::Usb;
  if (contains_any(lowered, BUILTIN_WORDS)) return DeviceKind::Builtin;
  return DeviceKind::Unknown;
}

DeviceKind device_kind(std::string_view name) {
  // An empty name contains none of the words and ends up as Unknown.
  return is_virtual_device(name) ? DeviceKind::Virtual : classify_device(name);
}

namespace {
Result<std::vector<audio::Device>> input_devices() {
  Result<std::vector<audio::Device>> devices = audio::default_host()->input_devices();
  if (!devices) return Error("Failed to enumerate input devices", devices.take_error());
  return devices;
}

Result<std::vector<std::string>> input_names(bool virtual_ones) {
  Result<std::vector<audio::Device>> devices = input_devices();
  if (!devices) return devices.take_error();
  std::vector<std::string> out;
  for (std::string& n : readable_names(devices.value()))
    if (is_virtual_device(n) == virtual_ones) out.push_back(std::move(n));
  return out;
}
}  // namespace

Result<audio::Device> find_input_device(const std::optional<std::string>& name) {
  // A requested name is matched against all input devices, virtual ones included, and a missing
  // one is an error; it doesn't give way to the default device.
  if (name) {
    Result<std::vector<audio::Device>> devices = input_devices();
    if (!devices) return devices.take_error();
    for (audio::Device& d : devices.value()) {
      Result<std::string> n = d.name();
      // Unreadable names are skipped, and of several devices with the same name the first is
      // taken.
      if (n && n.value() == *name) return std::move(d);
    }
    return Error("Input device '" + *name + "' not found");
  }

  std::optional<audio::Device> fallback = audio::default_host()->default_input_device();
  if (!fallback) return Error("No default input device");
  Result<std::string> default_name = fallback->name();
  // A default whose name cannot be read is kept as if it were real.
  if (!default_name || !is_virtual_device(default_name.value())) return std::move(*fallback);
  Result<std::vector<audio::Device>> devices = input_devices();
  if (!devices) return devices.take_error();
  for (audio::Device& d : devices.value()) {
    Result<std::string> n = d.name();
    if (n && !is_virtual_device(n.value())) return std::move(d);
  }
  // No real microphone was found, so the virtual default is used after all.
  return std::move(*fallback);
}

Result<std::vector<std::string>> list_input_devices() { return input_names(false); }
Result<std::vector<std::string>> list_virtual_input_devices() { return input_names(true); }

std::optional<std::string> default_input_device_name() {
  std::optional<audio::Device> d = audio::default_host()->default_input_device();
  if (!d) return std::nullopt;
  Result<std::string> n = d->name();
  if (!n) return std::nullopt;
  return std::move(n.value());
}

Result<DeviceConfig> default_input_config(const audio::Device& device) {
  Result<DeviceConfig> config = device.default_input_config();
  if (config) {
    // An unusable configuration is turned into an error here, so the check below handles it just
    // like a failed query.
    if (Status s = usable(config.value()); !s) config = s.take_error();
  }
  if (!config) return Error("Failed to query default input config", config.take_error());
  const DeviceConfig& c = config.value();
  NV_INFO(kCaptureTarget, "Input device config", {"rate", c.sample_rate}, {"channels", c.channels},
          {"format", std::string(audio::sample_format_name(c.sample_format))});
  return config;
}

std::optional<audio::Device> real_output_device() {
  Result<std::vector<audio::Device>> devices = audio::default_host()->output_devices();
  if (!devices) return std::nullopt;
  for (audio::Device& d : devices.value()) {
    Result<std::string> n = d.name();
    if (!is_virtual_device(n ? n.value() : std::string())) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace nuvela::capture

namespace nuvela::output {

Result<audio::Device> find_output_device(std::string_view name) {
  const std::shared_ptr<audio::Host> host = audio::default_host();
  const auto contains = [&](const audio::Device& d) {
    Result<std::string> n = d.name();
    // Case counts in this comparison, unlike in is_virtual_device().
    return n && n.value().find(name) != std::string::npos;
  };
  Result<std::vector<audio::Device>> outputs = host->output_devices();
  if (!outputs) return Error("Failed to enumerate output devices", outputs.take_error());
  for (audio::Device& d : outputs.value())
    if (contains(d)) return std::move(d);
  // A device of the other direction may carry the name too.
  if (Result<std::vector<audio::Device>> all = host->devices()) {
    for (audio::Device& d : all.value())
      if (contains(d)) return std::move(d);
  }
  return Error("Micro virtuel introuvable ('" + std::string(name) + "'). Installez-le depuis NUVELA.");
}

std::optional<std::string> find_virtual_cable() {
  Result<std::vector<audio::Device>> all = audio::default_host()->devices();
  if (!all) return std::nullopt;
  for (const std::string& n : readable_names(all.value()))
    if (n.find(kVirtualCableName) != std::string::npos) return std::string(kVirtualCableName);
  return std::nullopt;
}

Result<audio::Device> virtual_output_device() {
  std::optional<std::string> cable = find_virtual_cable();
  if (!cable) return Error("Micro virtuel non installé. Installez-le depuis NUVELA.");
  // This enumerates again, so it can still fail if the cable disappears after the check above.
  return find_output_device(*cable);
}

Result<DeviceConfig> output_config(const audio::Device& device) {
  Result<DeviceConfig> config = device.default_output_config();
  if (config) {
    if (Status s = usable(config.value()); !s) config = s.take_error();
  }
  if (!config) {
    Result<std::string> name = device.name();
    // Only the program's own output may go on without a usable configuration; for other devices,
    // or when the name cannot be read, the error is returned.
    if (!name || name.value().find(kProgramOutputName) == std::string::npos)
      return Error("Failed to query default output config", config.take_error());
    // The error text has to be read before the next statement overwrites config.
    NV_DEBUG(kOutputTarget, "default_output_config: " + config.error().message() + " — configuration du pilote NUVELA");
    config = DeviceConfig{2, 48000, std::nullopt, audio::SampleFormat::F32};
  }
  const DeviceConfig& c = config.value();
  NV_INFO(kOutputTarget, "Output device config", {"rate", c.sample_rate}, {"channels", c.channels},
          {"format", std::string(audio::sample_format_name(c.sample_format))});
  return config;
}

Result<std::vector<std::string>> list_output_devices() {
  Result<std::vector<audio::Device>> devices = audio::default_host()->output_devices();
  if (!devices) return Error("Failed to enumerate output devices", devices.take_error());
  return readable_names(devices.value());
}

std::string virtual_mic_display_name(std::string_view name) {
  // The program's output must match exactly, while the cable may have text around its name; other
  // names come back unchanged.
  if (name == kProgramOutputName || name.find(kVirtualCableName) != std::string_view::npos)
    return std::string(kVirtualMicDisplayName);
  return std::string(name);
}

}  // namespace nuvela::output
