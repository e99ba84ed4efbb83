// tools/install.sh against sound servers of the test's own (PulseAudio, and PipeWire's pulse
// server), so that the cable's appearance is the script's doing, with a temporary HOME and XDG
// folders: the cable appears and the engine finds it, the server's next start has it too, and
// --uninstall takes away what the install added and nothing else.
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

// A child process with its own environment, output to `log`; ended with SIGTERM when dropped.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
               const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const char* v : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"})
        ::unsetenv(v);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::freopen(log.c_str(), "a", stdout);
      std::freopen(log.c_str(), "a", stderr);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool server_up(const std::string& address) {
  int rc = -1;
  run_output("PULSE_SERVER=" + quote(address) + " pactl info >/dev/null", &rc);
  return rc == 0;
}

bool wait_until_up(const std::string& address) {
  for (int i = 0; i < 200; ++i) {
    if (server_up(address)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The descriptions of a server's sinks and sources, one per line.
std::string descriptions(const std::string& address) {
  return run_output("PULSE_SERVER=" + quote(address) + " pactl list sinks sources | sed -n 's/^\\s*Description: //p'");
}

size_t count_of(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// PulseAudio with no devices but a "Speakers" sink, started from its own script (or, with
// `config_file`, from that file as its whole configuration).
class OwnPulseAudio {
 public:
  OwnPulseAudio(const std::filesystem::path& dir, const std::filesystem::path& config_file = {}) : dir_(dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::path config = config_file;
    if (config.empty()) {
      config = dir / "server.pa";
      write_file(config, "load-module module-native-protocol-unix socket=" + (dir / "run/native").string() +
                             " auth-anonymous=1\n"
                             "load-module module-null-sink sink_name=Speakers sink_properties=device.description=Speakers\n");
    }
    process_.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", config.string(), "--daemonize=no",
                                              "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                     std::vector<std::pair<std::string, std::string>>{{"PULSE_RUNTIME_PATH", (dir / "run").string()},
                                                                      {"PULSE_STATE_PATH", dir.string()},
                                                                      {"HOME", dir.string()}},
                     dir / "server.log");
    up_ = wait_until_up(address());
  }
  bool up() const { return up_; }
  std::string address() const { return "unix:" + (dir_ / "run/native").string(); }

 private:
  std::filesystem::path dir_;
  std::optional<ChildProcess> process_;
  bool up_ = false;
};

// PipeWire with its PulseAudio server, which reads its drop-ins from `config_home` as a user's would.
class OwnPipeWire {
 public:
  OwnPipeWire(const std::filesystem::path& dir, const std::filesystem::path& config_home)
      : dir_(dir), env_{{"XDG_RUNTIME_DIR", (dir / "run").string()},
                        {"XDG_CONFIG_HOME", config_home.string()},
                        {"HOME", dir.string()}} {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    pipewire_.emplace(std::vector<std::string>{"pipewire"}, env_, dir / "pipewire.log");
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "run/pipewire-0"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    restart_pulse();
  }
  // Stops the pulse server and starts it again, as at the next log-in.
  void restart_pulse() {
    pulse_.reset();
    pulse_.emplace(std::vector<std::string>{"pipewire-pulse"}, env_, dir_ / "pipewire-pulse.log");
    up_ = wait_until_up(address());
  }
  bool up() const { return up_; }
  std::string address() const { return "unix:" + (dir_ / "run/pulse/native").string(); }

 private:
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<ChildProcess> pipewire_;
  std::optional<ChildProcess> pulse_;
  bool up_ = false;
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

bool have(const char* programs) {
  int rc = -1;
  run_output(std::string("command -v ") + programs, &rc);
  return rc == 0;
}

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("pactl")) GTEST_SKIP() << "no pactl";
    home_ = tmp_ / "home";
    data_ = tmp_ / "data";
    config_ = tmp_ / "config";
    std::filesystem::create_directories(home_);
    program_ = tmp_ / "build" / "nuvela";
    std::filesystem::create_directories(program_.parent_path());
    write_file(program_, "#!/bin/sh\necho NUVELA\n");
    write_file(tmp_ / "build" / "icon.png", png_of_size(64, 64));
  }

  std::string run_script(const std::string& address, const std::string& args, int* rc) {
    const std::string env = "env -i PATH=" + quote(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") +
                            " HOME=" + quote(home_) + " XDG_DATA_HOME=" + quote(data_) +
                            " XDG_CONFIG_HOME=" + quote(config_) + " PULSE_SERVER=" + quote(address) +
                            " PULSE_COOKIE=" + quote(tmp_ / "cookie");
    return run_output(env + " bash " + quote(std::filesystem::path(NUVELA_SOURCE_DIR) / "tools/install.sh") + " " + args,
                      rc);
  }
  std::string install_args() const {
    return "--program " + quote(program_) + " --icon " + quote(tmp_ / "build" / "icon.png");
  }

  // The whole round on a running server at `address`: install, the engine's view, a second
  // install, the cable at the server's next start (`next_start` gives that server's address),
  // and the uninstall. `persistent` is the file that keeps the cable for the server.
  void install_and_uninstall(const std::string& address, const std::filesystem::path& persistent,
                             const std::function<void(const std::function<void(const std::string&)>&)>& next_start) {
    // The user's own files, which must come through untouched.
    write_file(home_ / "notes.txt", "mine");
    std::filesystem::create_directories(home_ / ".local/bin");
    write_file(home_ / ".local/bin/other-tool", "#!/bin/sh\n");
    std::filesystem::create_directories(data_ / "applications");
    write_file(data_ / "applications/other.desktop", "[Desktop Entry]\nName=Other\n");
    std::filesystem::create_directories(config_ / "autostart");
    const auto home_before = files_below(home_);
    const auto config_before = files_below(config_);
    const auto data_before = files_below(data_);
    const auto dirs_before = dirs_below(tmp_.path());

    ASSERT_EQ(descriptions(address).find("CABLE Input"), std::string::npos);
    int rc = -1;
    std::string out = run_script(address, install_args(), &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string devices = descriptions(address);
    EXPECT_EQ(count_of(devices, "CABLE Input\n"), 1u) << devices;
    EXPECT_EQ(count_of(devices, "NUVELA Microphone\n"), 1u) << devices;

    // What was installed.
    const auto installed = home_ / ".local/bin/nuvela";
    EXPECT_EQ(read_file(installed), read_file(program_));
    EXPECT_TRUE((std::filesystem::status(installed).permissions() & std::filesystem::perms::owner_exec) !=
                std::filesystem::perms::none);
    const std::string entry = read_file(data_ / "applications/nuvela.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + installed.string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=nuvela\n"), std::string::npos) << entry;
    EXPECT_TRUE(std::filesystem::exists(data_ / "icons/hicolor/64x64/apps/nuvela.png"));
    const std::string kept = read_file(persistent);
    EXPECT_NE(kept.find("source_name=nuvela_microphone"), std::string::npos) << kept;

    // The engine finds the cable, and lists the call programs' microphone among the virtual ones.
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    audio::replace_host_for_tests(std::make_shared<audio::PulseHost>());
    EXPECT_EQ(output::find_virtual_cable(), std::optional<std::string>("CABLE Input"));
    Result<std::vector<std::string>> virtual_mics = capture::list_virtual_input_devices();
    ASSERT_TRUE(virtual_mics.ok());
    EXPECT_NE(std::find(virtual_mics->begin(), virtual_mics->end(), "NUVELA Microphone"), virtual_mics->end());
    audio::replace_host_for_tests(nullptr);

    // Installing again adds nothing: no second cable, no second entry in the configuration.
    out = run_script(address, install_args(), &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(read_file(persistent), kept);
    EXPECT_EQ(descriptions(address), devices);

    // At the server's next start the cable is there again, once.
    next_start([&](const std::string& fresh) {
      const std::string fresh_devices = descriptions(fresh);
      EXPECT_EQ(count_of(fresh_devices, "CABLE Input\n"), 1u) << fresh_devices;
      EXPECT_EQ(count_of(fresh_devices, "NUVELA Microphone\n"), 1u) << fresh_devices;
    });

    // The program's own start-at-log-in entry goes with it.
    ASSERT_TRUE(update::AutostartEntry(config_, installed).enable().ok());

    out = run_script(address, "--uninstall", &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string after = descriptions(address);
    EXPECT_EQ(after.find("CABLE Input"), std::string::npos) << after;
    EXPECT_EQ(after.find("NUVELA Microphone"), std::string::npos) << after;
    EXPECT_EQ(files_below(home_), home_before);
    EXPECT_EQ(files_below(config_), config_before);
    EXPECT_EQ(files_below(data_), data_before);
    for (const auto& [d, _] : dirs_below(tmp_.path())) {
      if (d.rfind("home", 0) == 0 || d.rfind("data", 0) == 0 || d.rfind("config", 0) == 0) {
        EXPECT_TRUE(dirs_before.count(d)) << "left behind: " << d;
      }
    }
  }

  TempDir tmp_;
  std::filesystem::path home_, data_, config_, program_;
};

TEST_F(InstallScript, PulseAudio) {
  if (!have("pulseaudio")) GTEST_SKIP() << "no pulseaudio";
  OwnPulseAudio server(tmp_ / "server");
  ASSERT_TRUE(server.up());
  const auto user_pa = config_ / "pulse/default.pa";
  install_and_uninstall(server.address(), user_pa, [&](const auto& check) {
    // A server started from the user's configuration, which includes the system's.
    EXPECT_EQ(read_file(user_pa).rfind("# The system's configuration first, then what was added below.\n"
                                       ".include /etc/pulse/default.pa\n", 0), 0u);
    OwnPulseAudio fresh(tmp_ / "fresh", user_pa);
    ASSERT_TRUE(fresh.up());
    check(fresh.address());
  });
  EXPECT_NE(descriptions(server.address()).find("Speakers"), std::string::npos);
}

TEST_F(InstallScript, PipeWire) {
  if (!have("pipewire pipewire-pulse")) GTEST_SKIP() << "no PipeWire";
  OwnPipeWire server(tmp_ / "server", config_);
  ASSERT_TRUE(server.up());
  install_and_uninstall(server.address(),
                        config_ / "pipewire/pipewire-pulse.conf.d/90-nuvela-cable.conf", [&](const auto& check) {
                          server.restart_pulse();
                          ASSERT_TRUE(server.up());
                          check(server.address());
                        });
}

TEST_F(InstallScript, KeepsTheUsersOwnPulseAudioConfiguration) {
  if (!have("pulseaudio")) GTEST_SKIP() << "no pulseaudio";
  std::filesystem::create_directories(config_ / "pulse");
  const std::string mine = "# mine\n.include /etc/pulse/default.pa\nload-module module-null-sink sink_name=mine\n";
  write_file(config_ / "pulse/default.pa", mine);

  OwnPulseAudio server(tmp_ / "server");
  ASSERT_TRUE(server.up());
  int rc = -1;
  std::string out = run_script(server.address(), install_args(), &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string with_block = read_file(config_ / "pulse/default.pa");
  EXPECT_EQ(with_block.rfind(mine, 0), 0u) << with_block;
  EXPECT_NE(with_block.find("source_name=nuvela_microphone"), std::string::npos) << with_block;

  out = run_script(server.address(), "--uninstall", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(read_file(config_ / "pulse/default.pa"), mine);
  // Uninstalling twice is harmless.
  out = run_script(server.address(), "--uninstall", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(read_file(config_ / "pulse/default.pa"), mine);
}

}  // namespace
}  // namespace nuvela
