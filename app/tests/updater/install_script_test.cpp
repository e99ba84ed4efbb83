// tools/install.sh against a sound server of the test's own (so the cable's appearance is its
// doing), with a temporary HOME and XDG folders: the cable appears and the engine finds it, a
// server started afresh from the user's configuration has it too, and --uninstall takes away
// what the install added and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine/src/devices.h"
#include "platform/audio/pulse_host.h"
#include "platform/update/autostart.h"
#include "platform/update/testing/signing.h"

namespace nuvela {
namespace {

using update::testing::quote;
using update::testing::read_file;
using update::testing::TempDir;
using update::testing::write_file;

std::string run_output(const std::string& command, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A sound server with no devices but a "Speakers" sink, started from `script` (or, with
// `config_file`, from that file as its whole configuration).
class OwnSoundServer {
 public:
  OwnSoundServer(const std::filesystem::path& dir, const std::filesystem::path& config_file = {}) : dir_(dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::path config = config_file;
    if (config.empty()) {
      config = dir / "server.pa";
      write_file(config, "load-module module-native-protocol-unix socket=" + (dir / "run/native").string() +
                             " auth-anonymous=1\n"
                             "load-module module-null-sink sink_name=Speakers sink_properties=device.description=Speakers\n");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("PULSE_RUNTIME_PATH", (dir / "run").c_str(), 1);
      ::setenv("PULSE_STATE_PATH", dir.c_str(), 1);
      ::setenv("HOME", dir.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_RUNTIME_DIR");
      const std::string log = (dir / "server.log").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execlp("pulseaudio", "pulseaudio", "-n", "-F", config.c_str(), "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=no", "--log-target=stderr", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~OwnSoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string address() const { return "unix:" + (dir_ / "run/native").string(); }
  bool up() const {
    int rc = -1;
    run_output("PULSE_SERVER=" + quote(address()) + " pactl info >/dev/null", &rc);
    return rc == 0;
  }
  // The descriptions of the server's sinks and sources.
  std::string descriptions() const {
    return run_output("PULSE_SERVER=" + quote(address()) + " pactl list sinks sources | sed -n 's/^\\s*Description: //p'");
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Every file below `root` with its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (!e.is_directory()) files[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
  return files;
}

std::map<std::string, std::string> dirs_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> dirs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_directory()) dirs[std::filesystem::relative(e.path(), root).string()] = "";
  return dirs;
}

// A PNG header of the given size: all the installer reads of an icon.
std::string png_of_size(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
  s += std::string("\x08\x06\0\0\0", 5);
  return s;
}

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    int rc = -1;
    run_output("command -v pulseaudio pactl", &rc);
    if (rc != 0) GTEST_SKIP() << "no pulseaudio to run a sound server";
    home_ = tmp_ / "home";
    data_ = tmp_ / "data";
    config_ = tmp_ / "config";
    std::filesystem::create_directories(home_);
    program_ = tmp_ / "build" / "nuvela";
    std::filesystem::create_directories(program_.parent_path());
    write_file(program_, "#!/bin/sh\necho NUVELA\n");
    write_file(tmp_ / "build" / "icon.png", png_of_size(64, 64));
  }

  std::string run_script(const OwnSoundServer& server, const std::string& args, int* rc) {
    const std::string env = "env -i PATH=" + quote(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") +
                            " HOME=" + quote(home_) + " XDG_DATA_HOME=" + quote(data_) +
                            " XDG_CONFIG_HOME=" + quote(config_) + " PULSE_SERVER=" + quote(server.address()) +
                            " PULSE_COOKIE=" + quote(tmp_ / "cookie");
    return run_output(env + " bash " + quote(std::filesystem::path(NUVELA_SOURCE_DIR) / "tools/install.sh") + " " + args,
                      rc);
  }
  std::string install_args() const {
    return "--program " + quote(program_) + " --icon " + quote(tmp_ / "build" / "icon.png");
  }

  TempDir tmp_;
  std::filesystem::path home_, data_, config_, program_;
};

TEST_F(InstallScript, MakesTheCableTheEngineFindsAndTakesBackOnlyWhatItAdded) {
  // The user's own files, which must come through untouched.
  write_file(home_ / "notes.txt", "mine");
  std::filesystem::create_directories(home_ / ".local/bin");
  write_file(home_ / ".local/bin/other-tool", "#!/bin/sh\n");
  std::filesystem::create_directories(data_ / "applications");
  write_file(data_ / "applications/other.desktop", "[Desktop Entry]\nName=Other\n");
  std::filesystem::create_directories(config_ / "autostart");
  const auto files_before = files_below(tmp_.path() / "home");
  const auto config_before = files_below(config_);
  const auto dirs_before = dirs_below(tmp_.path());

  OwnSoundServer server(tmp_ / "server");
  ASSERT_TRUE(server.up());
  ASSERT_EQ(server.descriptions().find("CABLE Input"), std::string::npos);

  int rc = -1;
  std::string out = run_script(server, install_args(), &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string devices = server.descriptions();
  EXPECT_NE(devices.find("CABLE Input\n"), std::string::npos) << devices;
  EXPECT_NE(devices.find("NUVELA Microphone\n"), std::string::npos) << devices;

  // What was installed.
  const auto installed = home_ / ".local/bin/nuvela";
  EXPECT_EQ(read_file(installed), read_file(program_));
  EXPECT_TRUE((std::filesystem::status(installed).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  const std::string entry = read_file(data_ / "applications/nuvela.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + installed.string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=nuvela\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::exists(data_ / "icons/hicolor/64x64/apps/nuvela.png"));
  const std::string user_pa = read_file(config_ / "pulse/default.pa");
  EXPECT_EQ(user_pa.rfind("# The system's configuration first, then what was added below.\n"
                          ".include /etc/pulse/default.pa\n", 0), 0u) << user_pa;

  // The engine finds the cable, and lists the call programs' microphone among the virtual ones.
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  audio::replace_host_for_tests(std::make_shared<audio::PulseHost>());
  EXPECT_EQ(output::find_virtual_cable(), std::optional<std::string>("CABLE Input"));
  Result<std::vector<std::string>> virtual_mics = capture::list_virtual_input_devices();
  ASSERT_TRUE(virtual_mics.ok());
  EXPECT_NE(std::find(virtual_mics->begin(), virtual_mics->end(), "NUVELA Microphone"), virtual_mics->end());
  audio::replace_host_for_tests(nullptr);

  // Running the install again changes nothing: no second cable, no second block.
  out = run_script(server, install_args(), &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(read_file(config_ / "pulse/default.pa"), user_pa);
  const std::string again = server.descriptions();
  EXPECT_EQ(again.find("CABLE Input\n"), again.rfind("CABLE Input\n")) << again;

  // A server started afresh from the user's configuration has the cable too.
  {
    OwnSoundServer fresh(tmp_ / "fresh", config_ / "pulse/default.pa");
    ASSERT_TRUE(fresh.up());
    const std::string fresh_devices = fresh.descriptions();
    EXPECT_NE(fresh_devices.find("CABLE Input\n"), std::string::npos) << fresh_devices;
    EXPECT_NE(fresh_devices.find("NUVELA Microphone\n"), std::string::npos) << fresh_devices;
  }

  // The program's own start-at-login entry goes with it.
  ASSERT_TRUE(update::AutostartEntry(config_, installed).enable().ok());

  out = run_script(server, "--uninstall", &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string after = server.descriptions();
  EXPECT_EQ(after.find("CABLE Input"), std::string::npos) << after;
  EXPECT_EQ(after.find("NUVELA Microphone"), std::string::npos) << after;
  EXPECT_NE(after.find("Speakers"), std::string::npos) << after;
  EXPECT_EQ(files_below(tmp_.path() / "home"), files_before);
  EXPECT_EQ(files_below(config_), config_before);
  EXPECT_FALSE(std::filesystem::exists(data_ / "nuvela"));
  for (const auto& [d, _] : dirs_below(tmp_.path()))
    if (d.rfind("home", 0) == 0 || d.rfind("data", 0) == 0 || d.rfind("config", 0) == 0) {
      EXPECT_TRUE(dirs_before.count(d)) << "left behind: " << d;
    }
}

TEST_F(InstallScript, KeepsTheUsersOwnSoundConfiguration) {
  std::filesystem::create_directories(config_ / "pulse");
  const std::string mine = "# mine\n.include /etc/pulse/default.pa\nload-module module-null-sink sink_name=mine\n";
  write_file(config_ / "pulse/default.pa", mine);

  OwnSoundServer server(tmp_ / "server");
  ASSERT_TRUE(server.up());
  int rc = -1;
  std::string out = run_script(server, install_args(), &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string with_block = read_file(config_ / "pulse/default.pa");
  EXPECT_EQ(with_block.rfind(mine, 0), 0u) << with_block;
  EXPECT_NE(with_block.find("source_name=nuvela_microphone"), std::string::npos) << with_block;

  out = run_script(server, "--uninstall", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(read_file(config_ / "pulse/default.pa"), mine);
  // Uninstalling twice is harmless.
  out = run_script(server, "--uninstall", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(read_file(config_ / "pulse/default.pa"), mine);
}

}  // namespace
}  // namespace nuvela
