/*
 * Checks how audio devices are recognised by name, chosen, listed and configured, with a fake host
 * in place of real hardware. The table tests that need devices empty the host for each case, add
 * devices in order, sometimes set the default input by index, and compare the answer with an
 * expected value, mostly as text. The capture and output functions get no host argument, so they
 * see only what the fixture's host holds. Checks that depend on a name alone use plain tests
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/devices.h"
#include "engine/tests/log_capture.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela {
namespace {

using audio::FakeDeviceSetup;
using audio::FakeHost;
using audio::SampleFormat;

// A name can carry the words of several kinds, and the rows pin which one wins. "Realtek USB Mic"
// holds a word that makes another row builtin, yet must come out as usb, so the order in which
// words are tried matters. An empty name is unknown, not an error.
TEST(DeviceWords, ClassifyNames) {
  struct Case {
    const char* name;
    bool is_virtual;
    const char* kind;
  };
  const Case cases[] = {
      {"CABLE Output (VB-Audio Virtual Cable)", true, "virtual"},
      {"Line 1 (CABLE)", true, "virtual"},
      {"NUVELA Output", true, "virtual"},
      {"NUVELA Microphone", true, "virtual"},
      {"BlackHole 2ch", true, "virtual"},
      {"Virtual USB Mic", true, "virtual"},  // virtual before usb
      {"Casque Bluetooth", false, "bluetooth"},
      {"Headset (Hands-Free AG Audio)", false, "bluetooth"},
      {"Micro mains libres", false, "bluetooth"},
      {"AirPods Pro", false, "bluetooth"},
      {"Galaxy Buds2", false, "bluetooth"},   // " buds" after a space
      {"Buds Live", false, "unknown"},        // nothing before "buds"
      {"WH-1000XM4", false, "bluetooth"},
      {"Bluetooth USB adapter", false, "bluetooth"},  // bluetooth before usb
      {"USB Audio Device", false, "usb"},
      {"Realtek USB Mic", false, "usb"},  // usb before realtek
      {"Microphone Array (Realtek(R) Audio)", false, "builtin"},
      {"Microphone interne", false, "builtin"},
      {"Micro intégré", false, "builtin"},
      {"RÉSEAU DE MICROPHONES (Intel Smart Sound)", false, "builtin"},
      {"MacBook Pro Microphone", false, "builtin"},
      {"Test Microphone", false, "unknown"},
      {"Monitor of Speakers", false, "unknown"},
      {"", false, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture::is_virtual_device(c.name), c.is_virtual);
    // Both functions have to agree on these names, so a change to one that leaves the other behind
    // fails here.
    EXPECT_EQ(device_kind_name(capture::classify_device(c.name)), c.kind);
    EXPECT_EQ(device_kind_name(capture::device_kind(c.name)), c.kind);
  }
  // Full Unicode lower-casing, and the kinds' names in order.
  EXPECT_EQ(lowercase("ÉTÉ İ ÀÖ Σ ABC"), "été i\xCC\x87 àö σ abc");
  // The numbers 0 to 5 are cast to the enum, so reordering DeviceKind or inserting a value before
  // the end breaks the list. "other" is covered only here: no row of the table leads to it.
  std::vector<std::string> names;
  for (int k = 0; k < 6; ++k) names.emplace_back(device_kind_name(DeviceKind(k)));
  EXPECT_EQ(names, (std::vector<std::string>{"builtin", "usb", "bluetooth", "virtual", "other", "unknown"}));
}

// The nullopt is the buffer size, left open. One channel for inputs and two for outputs are merely
// usable values; the tests that use these helpers look at names, not formats.
const audio::DeviceConfig kMono{1, 48000, std::nullopt, SampleFormat::F32};
const audio::DeviceConfig kStereo{2, 48000, std::nullopt, SampleFormat::F32};

// A device counts as an input or an output by which configuration it has, so this one has no
// output side. A nullopt name stands for a device whose name cannot be read.
FakeDeviceSetup in(std::optional<std::string> name) { return {std::move(name), kMono, std::nullopt}; }
FakeDeviceSetup out(std::optional<std::string> name) { return {std::move(name), std::nullopt, kStereo}; }
// Sets both sides freely, including neither, which the one-sided helpers above cannot do.
FakeDeviceSetup dev(std::optional<std::string> name, std::optional<audio::DeviceConfig> input,
                   std::optional<audio::DeviceConfig> output) {
  FakeDeviceSetup d;
  d.name = std::move(name);
  d.input_config = input;
  d.output_config = output;
  return d;
}

class DevicesTest : public nuvela::testing::FakeHostTest {
 protected:
  // Folds the three possible results into one string, so a table needs a single expected column:
  // "error: ..." when no device was found, "<unreadable>" when a device was found but its name
  // fails, else the name. Only the top message is compared, not its cause.
  static std::string outcome(const Result<audio::Device>& r) {
    if (!r) return "error: " + r.error().message();
    Result<std::string> n = r.value().name();
    return n ? n.value() : "<unreadable>";
  }
};

// A requested name must match exactly, while no request means the default input. A virtual default
// is replaced by the first real microphone: with CABLE Output as default, NUVELA Microphone is
// passed over too and Laptop Mic wins. If there are only virtual ones the default itself stays,
// which the case with default index 1 shows by expecting the second device, not the first.
TEST_F(DevicesTest, FindInputDevice) {
  struct Case {
    const char* what;
    std::vector<FakeDeviceSetup> devices;
    // Index into devices, in the order they are added; nullopt leaves the host without a default
    // input.
    std::optional<size_t> default_index;
    std::optional<std::string> requested;
    std::string expected;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"exact name", {in("USB Mic"), in("Test Microphone")}, 0, "Test Microphone", "Test Microphone"},
      {"first of two equal names wins", {in("Mic"), in("Mic")}, 0, "Mic", "Mic"},
      {"case differs", {in("Test Microphone")}, 0, "test microphone", "error: Input device 'test microphone' not found"},
      {"part of a name", {in("Test Microphone")}, 0, "Test", "error: Input device 'Test' not found"},
      {"unreadable names never match", {in(none)}, 0, "", "error: Input device '' not found"},
      {"output devices are no inputs", {out("Speakers")}, std::nullopt, "Speakers",
       "error: Input device 'Speakers' not found"},
      {"real default", {in("Headset"), in("Laptop Mic")}, 1, none, "Laptop Mic"},
      {"virtual default gives way", {in("CABLE Output"), in("NUVELA Microphone"), in("Laptop Mic")}, 0, none,
       "Laptop Mic"},
      {"only virtual microphones", {in("CABLE Output"), in("NUVELA Microphone")}, 1, none, "NUVELA Microphone"},
      {"unreadable default is kept", {in(none), in("Laptop Mic")}, 0, none, "<unreadable>"},
      {"no default", {in("Laptop Mic")}, std::nullopt, none, "error: No default input device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Devices left from the previous case would take part in the search, and the default index
    // would point at the wrong one.
    reset_host();
    for (const FakeDeviceSetup& d : c.devices) host->add(d);
    host->set_default_input(c.default_index);
    EXPECT_EQ(outcome(capture::find_input_device(c.requested)), c.expected);
  }
}

TEST_F(DevicesTest, FailedEnumerationErrors) {
  // The default is virtual on purpose: find_input_device must then search the list for a real
  // microphone, and that is where the failure shows.
  host->add(in("CABLE Output"));
  host->set_default_input(0);
  host->fail_enumeration(true);
  EXPECT_EQ(outcome(capture::find_input_device("Mic")), "error: Failed to enumerate input devices");
  // Even with a default: a virtual default needs the list.
  EXPECT_EQ(outcome(capture::find_input_device(std::nullopt)), "error: Failed to enumerate input devices");
  EXPECT_EQ(capture::list_input_devices().error().message(), "Failed to enumerate input devices");
  EXPECT_EQ(capture::list_virtual_input_devices().error().message(), "Failed to enumerate input devices");
  Result<std::vector<std::string>> outputs = output::list_output_devices();
  EXPECT_EQ(outputs.error().message(), "Failed to enumerate output devices");
  ASSERT_NE(outputs.error().cause(), nullptr);  // the layer's error travels as the cause
  EXPECT_EQ(outcome(output::find_output_device("CABLE Input")), "error: Failed to enumerate output devices");
  // These two return an optional, so a failed enumeration looks the same to the caller as a
  // machine without such a device.
  EXPECT_EQ(output::find_virtual_cable(), std::nullopt);
  EXPECT_FALSE(capture::real_output_device().has_value());
}

// The wanted text may stand anywhere in the device name but its case must match. Playback devices
// are searched before capture devices, so "CABLE Input" wins over "CABLE Input mirror" even when
// the mirror was added first. find_virtual_cable answers with the text it looked for, not the full
// device name, hence "CABLE Input" for both longer names.
TEST_F(DevicesTest, FindOutputDeviceAndTheVirtualCable) {
  struct Case {
    const char* what;
    std::vector<FakeDeviceSetup> devices;
    std::string expected_output;                // find_output_device("CABLE Input")
    std::optional<std::string> expected_cable;  // find_virtual_cable()
    std::string expected_virtual_output;        // virtual_output_device()
  };
  const std::optional<std::string> none;
  // The two lookups fail with different messages: this one quotes the name asked for, the next one
  // does not.
  const std::string not_found = "error: Micro virtuel introuvable ('CABLE Input'). Installez-le depuis NUVELA.";
  const std::string not_installed = "error: Micro virtuel non installé. Installez-le depuis NUVELA.";
  const std::vector<Case> cases = {
      {"name with text around it",
       {out("Speakers"), out("CABLE Input (VB-Audio Virtual Cable)")},
       "CABLE Input (VB-Audio Virtual Cable)",
       "CABLE Input",
       "CABLE Input (VB-Audio Virtual Cable)"},
      {"lower case does not match", {out("cable input")}, not_found, std::nullopt, not_installed},
      {"a capture device carries it", {out("Speakers"), in("CABLE Input mirror")}, "CABLE Input mirror",
       "CABLE Input", "CABLE Input mirror"},
      {"playback devices first", {in("CABLE Input mirror"), out("CABLE Input")}, "CABLE Input", "CABLE Input",
       "CABLE Input"},
      {"unreadable names are skipped", {out(none), out("CABLE Input")}, "CABLE Input", "CABLE Input", "CABLE Input"},
      {"none", {out("Speakers")}, not_found, std::nullopt, not_installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_host();
    for (const FakeDeviceSetup& d : c.devices) host->add(d);
    EXPECT_EQ(outcome(output::find_output_device("CABLE Input")), c.expected_output);
    EXPECT_EQ(output::find_virtual_cable(), c.expected_cable);
    EXPECT_EQ(outcome(output::virtual_output_device()), c.expected_virtual_output);
  }
}

TEST_F(DevicesTest, ListsKeepOrderAndDuplicatesAndSplitInputs) {
  const std::optional<std::string> none;
  // "Broken" has neither configuration and so must appear in no list; the unreadable devices are
  // dropped from the lists as well.
  for (const FakeDeviceSetup& d :
       {in("Laptop Mic"), in("CABLE Output"), in(none), in("Laptop Mic"), in("NUVELA Microphone"),
        out("Speakers"), out(none), out("CABLE Input"), FakeDeviceSetup{"Broken", std::nullopt, std::nullopt}})
    host->add(d);
  using Names = std::vector<std::string>;
  EXPECT_EQ(capture::list_input_devices().value(), (Names{"Laptop Mic", "Laptop Mic"}));
  EXPECT_EQ(capture::list_virtual_input_devices().value(), (Names{"CABLE Output", "NUVELA Microphone"}));
  // Outputs are not split as inputs are: the virtual cable stays in the same list as the speakers.
  EXPECT_EQ(output::list_output_devices().value(), (Names{"Speakers", "CABLE Input"}));
}

// Picks the first playback device that is not virtual, in host order: both cable inputs are passed
// over and Speakers comes before Headphones. A microphone does not count, so the last case finds
// nothing.
TEST_F(DevicesTest, RealOutputDevice) {
  struct Case {
    std::vector<FakeDeviceSetup> devices;
    std::optional<std::string> expected;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {{out("CABLE Input"), out("CABLE-B Input"), out("Speakers"), out("Headphones")}, "Speakers"},
      {{out("CABLE Input"), out(none), out("Speakers")}, "<unreadable>"},  // an unreadable name counts as real
      {{in("Laptop Mic"), out("CABLE Input")}, std::nullopt},
  };
  for (const Case& c : cases) {
    reset_host();
    for (const FakeDeviceSetup& d : c.devices) host->add(d);
    std::optional<audio::Device> d = capture::real_output_device();
    std::optional<std::string> got;
    if (d) got = d->name().ok() ? d->name().value() : "<unreadable>";
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(DevicesTest, DefaultInputDeviceName) {
  EXPECT_EQ(capture::default_input_device_name(), std::nullopt);
  host->add(in(std::nullopt));
  host->add(in("NUVELA Microphone"));
  host->set_default_input(0);
  // An unreadable default gives no name, just like having no default at all.
  EXPECT_EQ(capture::default_input_device_name(), std::nullopt);
  host->set_default_input(1);
  // The virtual default is reported as it is, unlike find_input_device, which would look for a
  // real microphone instead.
  EXPECT_EQ(capture::default_input_device_name(), "NUVELA Microphone");
}

// Two matching rules meet here. The program's own output must match in full, so "NUVELA Output 2"
// keeps its name, while "CABLE Input" may have text after it. Both are case-sensitive, as far as
// the lower-case cable row shows.
TEST(DisplayName, VirtualDevicesShowAsTheProgramsMicrophone) {
  EXPECT_EQ(output::virtual_mic_display_name("NUVELA Output"), "NUVELA Microphone");
  EXPECT_EQ(output::virtual_mic_display_name("NUVELA Output 2"), "NUVELA Output 2");
  EXPECT_EQ(output::virtual_mic_display_name("CABLE Input (VB-Audio Virtual Cable)"), "NUVELA Microphone");
  EXPECT_EQ(output::virtual_mic_display_name("cable input"), "cable input");
  EXPECT_EQ(output::virtual_mic_display_name("Speakers"), "Speakers");
}

TEST_F(DevicesTest, DefaultConfigurations) {
  // Differs from the fallback in both rate and format, so a fallback used by mistake cannot pass
  // for the device's own answer.
  const audio::DeviceConfig i16{2, 44100, std::nullopt, SampleFormat::I16};
  struct Case {
    const char* what;
    FakeDeviceSetup device;
    std::string input;   // default_input_config
    std::string output;  // output_config
  };
  const std::string no_input = "error: Failed to query default input config";
  const std::string no_output = "error: Failed to query default output config";
  const std::string fallback = "2 ch 48000 Hz F32";
  const std::vector<Case> cases = {
      {"plain", dev("Mic", i16, i16), "2 ch 44100 Hz I16", "2 ch 44100 Hz I16"},
      {"no configuration", dev("Speakers", std::nullopt, std::nullopt), no_input, no_output},
      {"the program's output falls back", dev("NUVELA Output", std::nullopt, std::nullopt), no_input, fallback},
      {"inside a longer name too", dev("Haut-parleurs (NUVELA Output)", std::nullopt, std::nullopt), no_input, fallback},
      {"lower case is another device", dev("nuvela output", std::nullopt, std::nullopt), no_input, no_output},
      {"unreadable name", dev(std::nullopt, std::nullopt, std::nullopt), no_input, no_output},
      {"no fallback when the query works", dev("NUVELA Output", i16, i16), "2 ch 44100 Hz I16", "2 ch 44100 Hz I16"},
      {"0 Hz is no configuration",
       dev("Mic", audio::DeviceConfig{2, 0, std::nullopt, SampleFormat::F32}, audio::DeviceConfig{2, 0, std::nullopt, SampleFormat::F32}),
       no_input, no_output},
      {"0 channels is no configuration",
       dev("Mic", audio::DeviceConfig{0, 48000, std::nullopt, SampleFormat::F32}, audio::DeviceConfig{0, 48000, std::nullopt, SampleFormat::F32}),
       no_input, no_output},
      {"0 Hz on the program's output falls back",
       dev("NUVELA Output", std::nullopt, audio::DeviceConfig{2, 0, std::nullopt, SampleFormat::F32}), no_input, fallback},
  };
  // Runs for failures as well as successes; a configuration that does come back, the fallback
  // included, must leave the buffer size open.
  auto text = [](const Result<audio::DeviceConfig>& r) {
    if (!r) return "error: " + r.error().message();
    const audio::DeviceConfig& c = r.value();
    EXPECT_FALSE(c.buffer_size.has_value());
    return std::to_string(c.channels) + " ch " + std::to_string(c.sample_rate) + " Hz " +
           std::string(audio::sample_format_name(c.sample_format));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_host();
    host->add(c.device);
    audio::Device d = host->devices().value().front();
    // Made anew for each case and before the calls, so the counts below cover this device alone.
    test::LogCapture log("debug");
    EXPECT_EQ(text(capture::default_input_config(d)), c.input);
    EXPECT_EQ(text(output::output_config(d)), c.output);
    EXPECT_EQ(log.count("Input device config"), c.input.starts_with("error") ? 0u : 1u);
    EXPECT_EQ(log.count("Output device config"), c.output.starts_with("error") ? 0u : 1u);
    // The driver text is logged only when the fallback was used. "NUVELA Output" at 0 Hz gives 1
    // here and 1 for the output line, but 0 for the input line, as inputs have no fallback.
    EXPECT_EQ(log.count("configuration du pilote NUVELA"), c.output == fallback ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nuvela
