// Device lists, virtual driver and system microphone over the fake device layer: the rules and
// the failure texts whatever the machine has.
#include <gtest/gtest.h>

#include "app/src/commands/devices.h"
#include "app/tests/commands/fake_app.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/tests/fake_host_fixture.h"

namespace nuvela::commands {
namespace {

using audio::FakeDeviceSetup;

// Checks the device commands over a fake device layer, where each test chooses the devices, the
// default input and whether enumeration fails. The tests add devices to the host, call the
// commands and compare the replies as values or as exact text. This covers states that are hard to
// arrange on a real machine, such as a device without a readable name. The host has to be filled
// before a command is called, as the commands read it at that moment.
class DeviceCommands : public nuvela::testing::FakeHostTest {
 protected:
  testing::FakeApp app;
  app::EngineState state{app::startup_engine_config()};
};

// Builds the expected reply: an array of objects with "name" as their one key, in the order given.
Json names(std::initializer_list<const char*> list) {
  Json out = Json::array();
  for (const char* n : list) {
    Json info = Json::object();
    info["name"] = n;
    out.push_back(info);
  }
  return out;
}

TEST_F(DeviceCommands, ListsSplitRealFromVirtualInEnumerationOrder) {
  host->add(FakeDeviceSetup::input("Micro USB"));
  host->add(FakeDeviceSetup::input("CABLE Output (VB-Audio Virtual Cable)"));
  host->add(FakeDeviceSetup::output("Haut-parleurs"));
  host->add(FakeDeviceSetup::input("NUVELA Microphone"));
  host->add(FakeDeviceSetup::input("Microphone interne"));
  FakeDeviceSetup unnamed = FakeDeviceSetup::input("");
  unnamed.name.reset();  // its name cannot be read: left out
  host->add(unnamed);
  host->add(FakeDeviceSetup::output("CABLE Input (VB-Audio Virtual Cable)"));

  // Real and virtual devices were added in mixed order, so this also shows that filtering keeps
  // the order within each list.
  EXPECT_EQ(list_input_devices().value(), names({"Micro USB", "Microphone interne"}));
  EXPECT_EQ(list_virtual_input_devices().value(),
            names({"CABLE Output (VB-Audio Virtual Cable)", "NUVELA Microphone"}));
  EXPECT_EQ(list_output_devices().value(), names({"Haut-parleurs", "CABLE Input (VB-Audio Virtual Cable)"}));
  // The raw string uses the delimiter j because the text itself contains )" after "Cable", which
  // would end a plain raw string early.
  EXPECT_EQ(list_output_devices()->dump(),
            R"j([{"name":"Haut-parleurs"},{"name":"CABLE Input (VB-Audio Virtual Cable)"}])j");
}

TEST_F(DeviceCommands, EmptyListsAndEnumerationFailures) {
  EXPECT_EQ(list_input_devices()->dump(), "[]");
  EXPECT_EQ(list_virtual_input_devices()->dump(), "[]");
  EXPECT_EQ(list_output_devices()->dump(), "[]");

  // With a cable present, the null device below can come only from the failed enumeration, not
  // from an empty host.
  host->add(FakeDeviceSetup::output("CABLE Input"));
  host->fail_enumeration(true);
  EXPECT_EQ(list_input_devices().error().message(), "Failed to enumerate input devices");
  EXPECT_EQ(list_virtual_input_devices().error().message(), "Failed to enumerate input devices");
  EXPECT_EQ(list_output_devices().error().message(), "Failed to enumerate output devices");
  // The status commands always answer: a failed enumeration is an absent cable.
  EXPECT_EQ(virtual_driver_status(app)->dump(),
            R"({"device":null,"can_install":false,"mic_name":null,"upgrade":null})");
  EXPECT_EQ(system_mic_status()->dump(), R"({"supported":false,"enabled":false,"active":false})");
}

TEST_F(DeviceCommands, DriverAndSystemMicrophoneStatus) {
  struct Case {
    const char* what;
    bool cable;
    std::optional<const char*> default_input;
    bool active;
  };
  // "active" needs both a cable and a default input named exactly "NUVELA Microphone". The first
  // row lacks the cable, the others with false have the wrong default or none.
  const Case cases[] = {
      {"no cable, virtual microphone the default", false, "NUVELA Microphone", false},
      {"cable, virtual microphone the default", true, "NUVELA Microphone", true},
      {"cable, another default", true, "Micro USB", false},
      {"cable, name differing in case", true, "nuvela microphone", false},
      {"cable, no default capture device", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new host, so the devices and the default of the case before do not
    // carry over.
    reset_host();
    host->add(FakeDeviceSetup::output("Speakers"));
    if (c.cable) host->add(FakeDeviceSetup::output("CABLE Input"));
    const size_t usb = host->add(FakeDeviceSetup::input("Micro USB"));
    const size_t mic = host->add(FakeDeviceSetup::input("NUVELA Microphone"));
    const size_t lower = host->add(FakeDeviceSetup::input("nuvela microphone"));
    // With nullopt the default is never set, which gives the case without a default capture
    // device.
    if (c.default_input) {
      const std::string d = *c.default_input;
      // Any name other than the first two selects the lower-case microphone, so a new row with
      // another name needs a branch here.
      host->set_default_input(d == "Micro USB" ? usb : d == "NUVELA Microphone" ? mic : lower);
    }
    // The driver status follows the cable alone. It stays the same whichever input is the default.
    EXPECT_EQ(virtual_driver_status(app)->dump(),
              c.cable ? R"({"device":"CABLE Input","can_install":false,"mic_name":"NUVELA Microphone","upgrade":null})"
                      : R"({"device":null,"can_install":false,"mic_name":null,"upgrade":null})");
    Json expected = Json::object();
    expected["supported"] = false;
    expected["enabled"] = false;
    expected["active"] = c.active;
    EXPECT_EQ(system_mic_status().value(), expected);
    // Switching the option is refused on this platform and changes nothing.
    for (bool on : {true, false})
      EXPECT_EQ(system_mic_set(app, state, on).error().message(), "Option disponible sur Mac uniquement.");
    // The same value as before the two refused calls, so a refusal leaves no trace in the status.
    EXPECT_EQ(system_mic_status().value(), expected);
    EXPECT_EQ(install_virtual_driver(app).error().message(),
              "Réinstallez NUVELA : son installeur inclut le micro virtuel.");
  }
}

}  // namespace
}  // namespace nuvela::commands
