// Device lists, virtual driver and system microphone on the test sound server
// (tools/sound_server.sh), and on a server of the test's own without the virtual cable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/src/commands/devices.h"
#include "app/tests/commands/fake_app.h"
#include "app/tests/commands/private_sound_server.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::commands {
namespace {

using nuvela::testing::LoadedModule;
using nuvela::testing::pactl;

// Runs the device commands against a live sound server and compares their lists and status replies
// with the devices set up there. Most checks use the shared server; one test changes its default
// source and puts it back. The case without a virtual cable needs another set of devices, so it
// starts a private server and runs a second test in a child process against it. That second test
// skips itself unless an environment variable shows that it was started this way.
std::vector<std::string> names_of(const Result<Json>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const Json& d : list.value()) {
    // An entry carries its name and nothing else, so a field added to the reply fails here.
    EXPECT_EQ(d.size(), 1u);
    out.push_back(d["name"]);
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

class DevicesOnSoundServer : public nuvela::testing::SoundServerTest {
 protected:
  testing::FakeApp app;
};

TEST_F(DevicesOnSoundServer, ListsSplitVirtualFromReal) {
  const std::vector<std::string> real = names_of(list_input_devices());
  const std::vector<std::string> virtual_ = names_of(list_virtual_input_devices());
  const std::vector<std::string> outputs = names_of(list_output_devices());
  EXPECT_TRUE(has(real, "Test Microphone"));
  EXPECT_TRUE(has(virtual_, "CABLE Output"));
  EXPECT_TRUE(has(virtual_, "CABLE-B Output"));
  // No name may stand in both lists.
  for (const std::string& n : real) EXPECT_FALSE(has(virtual_, n)) << n;
  EXPECT_FALSE(has(real, "CABLE Output"));
  EXPECT_TRUE(has(outputs, "CABLE Input"));
  EXPECT_TRUE(has(outputs, "Speakers"));
}

TEST_F(DevicesOnSoundServer, VirtualMicrophoneActiveOnlyWhenItIsTheDefaultSource) {
  EXPECT_EQ(virtual_driver_status(app)->dump(),
            R"({"device":"CABLE Input","can_install":false,"mic_name":"NUVELA Microphone","upgrade":null})");
  // The cable is present, but the default source is another microphone, so the status is not
  // active.
  EXPECT_EQ(system_mic_status()->dump(), R"({"supported":false,"enabled":false,"active":false})");

  // The cable's capture side as the installer names it, made the default source.
  LoadedModule mic("module-remap-source master=CABLE_Input.monitor source_name=NUVELA_Microphone "
                   "\"source_properties='device.description=\\\"NUVELA Microphone\\\"'\"");
  ASSERT_TRUE(mic.ok()) << mic.index();
  // Loading the source is not enough: the status stays inactive until the source is also the
  // default.
  EXPECT_EQ(system_mic_status()->dump(), R"({"supported":false,"enabled":false,"active":false})");
  pactl("set-default-source NUVELA_Microphone");
  EXPECT_EQ(system_mic_status()->dump(), R"({"supported":false,"enabled":false,"active":true})");
  // Puts the shared server's default back, and shows that the status is read again at each call.
  pactl("set-default-source TestMic");
  EXPECT_EQ(system_mic_status()->dump(), R"({"supported":false,"enabled":false,"active":false})");
}

TEST_F(DevicesOnSoundServer, WithoutTheCable) {
  // A microphone named like the virtual one is the default, but no cable exists.
  testing::PrivateSoundServer server(
      "load-module module-null-sink sink_name=Speakers sink_properties=device.description=Speakers\n"
      "load-module module-null-sink sink_name=Feed sink_properties=device.description=Feed\n"
      "load-module module-remap-source master=Feed.monitor source_name=Mic "
      "source_properties=device.description=\"NUVELA\\ Microphone\"\n"
      "set-default-source Mic\n");
  ASSERT_TRUE(server.up()) << server.log();
  // The child process runs the one test named here against the private server, and its result
  // becomes this test's result.
  EXPECT_TRUE(server.run_test("ServerWithoutCable.ReportsNoCable"));
}

// Runs only in the child process that the test above starts.
TEST(ServerWithoutCable, ReportsNoCable) {
  // In an ordinary run this test would meet the shared server, which has the cable, and its
  // expectations would fail.
  if (!std::getenv(testing::kPrivateServerEnv)) GTEST_SKIP() << "run by DevicesOnSoundServer.WithoutTheCable";
  testing::FakeApp app;
  // The split goes by name: this source counts as virtual although there is no cable behind it.
  EXPECT_EQ(names_of(list_virtual_input_devices()), std::vector<std::string>{"NUVELA Microphone"});
  EXPECT_EQ(names_of(list_output_devices()), (std::vector<std::string>{"Speakers", "Feed"}));
  // mic_name is null even though a source with that name exists, because the reply depends on the
  // cable's output.
  EXPECT_EQ(virtual_driver_status(app)->dump(),
            R"({"device":null,"can_install":false,"mic_name":null,"upgrade":null})");
  // The default source has the right name here, so the missing cable is what keeps "active" false.
  EXPECT_EQ(system_mic_status()->dump(), R"({"supported":false,"enabled":false,"active":false})");
}

}  // namespace
}  // namespace nuvela::commands
