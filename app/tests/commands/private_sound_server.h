/*
 * Gives a test a PulseAudio server in a scratch folder that holds its script, socket, state and
 * logs. The constructor writes the script, starts the server and probes it until it answers; a
 * test checks up() and then calls run_test, which starts this same executable with a filter and
 * the server's address in its environment. The destructor stops the server before deleting the
 * folder. Every process goes through spawn, and wait_exit must collect each one that started.
 */
#pragma once
// A sound server of a test's own, with the devices the test chooses, and a way to run one test
// of this executable against it in a child process (the device layer keeps one connection per
// process, to the server it found first).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace nuvela::commands::testing {

// Set in the child process; a test that checks a private server runs only when it is.
inline constexpr const char* kPrivateServerEnv = "NUVELA_PRIVATE_SOUND_SERVER";

// Starts a program with the current environment, in which extra_env replaces entries of the same
// name. Returns the process id, or -1 if the start failed. Standard output and error both go to
// output_file, which is emptied first.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   const std::string& output_file) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Names are compared up to and including the equals sign, so "HOME=" replaces HOME but leaves
    // a variable that merely begins with HOME.
    for (const std::string& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // These arrays only borrow the strings' buffers, so argv and env_text must not change until the
  // spawn call has returned. Both need the closing null pointer.
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added: descriptor 1 must be the file before 2 is made a copy of
  // it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The p variant searches PATH, so callers can pass a bare program name.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Also reaps the child. A normal exit gives its code, a signal gives 128 plus its number (SIGTERM,
// 15, gives 143), and a failed wait gives -1.
inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PrivateSoundServer {
 public:
  // `modules`: lines of the server's script after its socket, e.g. "load-module module-null-sink ...".
  explicit PrivateSoundServer(const std::string& modules) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvela-pa-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "state");
    {
      // The inner block closes the stream, so the script is fully written before the server starts
      // and reads it.
      std::ofstream pa(dir_ / "server.pa");
      pa << "load-module module-native-protocol-unix socket=" << socket().string() << " auth-anonymous=1\n"
         << modules << "\n";
    }
    // The server and the probes share this environment, so pactl asks this server and not the one
    // of the desktop session.
    const std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + (dir_ / "run").string(),
                                          "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                                          "HOME=" + (dir_ / "state").string(), "PULSE_SERVER=" + server()};
    // Without daemonizing, pid_ is the server itself, which the destructor can signal and wait
    // for. The idle time of -1 keeps it running while no client is connected.
    pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                  "--disallow-exit", "--use-pid-file=no", "--log-target=stderr"},
                 env, (dir_ / "server.log").string());
    // The pauses alone allow about 10 s (200 times 50 ms). If the server could not be started the
    // loop is skipped; the constructor does not throw for that, so up() tells.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      const pid_t probe = spawn({"pactl", "info"}, env, (dir_ / "probe.log").string());
      if (probe > 0 && wait_exit(probe) == 0) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateSoundServer() {
    // The server keeps its socket and log in the folder, so it has to be gone before the folder is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool up() const { return up_; }
  std::string log() const { return read_text(dir_ / "server.log"); }
  std::filesystem::path socket() const { return dir_ / "run" / "native"; }
  std::string server() const { return "unix:" + socket().string(); }

  // Runs the test `filter` of this executable against this server; its output on failure.
  ::testing::AssertionResult run_test(const std::string& filter) const {
    const std::string out = (dir_ / "child.log").string();
    // The link /proc/self/exe names the running test program, wherever it was started from.
    const pid_t child = spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                              {"PULSE_SERVER=" + server(), std::string(kPrivateServerEnv) + "=1",
                               "HOME=" + (dir_ / "state").string()},
                              out);
    if (child < 0) return ::testing::AssertionFailure() << "cannot start the child";
    const int code = wait_exit(child);
    const std::string text = read_text(out);
    // Exit code 0 is not proof enough: a filter that matches nothing, or a skipped test, can also
    // end with 0. The summary must say that one test passed.
    if (code != 0 || text.find("[  PASSED  ] 1 test") == std::string::npos)
      return ::testing::AssertionFailure() << "exit " << code << ":\n" << text;
    return ::testing::AssertionSuccess();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace nuvela::commands::testing
