#pragma once
// For tests that use the test sound server (tools/sound_server.sh): they skip when PULSE_SERVER
// is unset, and hold an exclusive lock beside the server's socket for their whole run, so such
// tests never overlap, whichever executable they are in and whatever ctest's -j.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nuvela::testing {

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || std::string(server).rfind("unix:", 0) != 0)
      GTEST_SKIP() << "no test sound server (PULSE_SERVER unset)";
    std::string lock_path = std::string(server).substr(5) + ".lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0) << "cannot open " << lock_path;
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
  }
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
  }

 private:
  int lock_fd_ = -1;
};

// Runs a pactl command against the test server; returns its standard output, trimmed.
inline std::string pactl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("pactl " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A module loaded for one test and unloaded at the end unless the test did it already.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& args) : index_(pactl("load-module " + args)) {}
  ~LoadedModule() { unload(); }
  bool ok() const { return !index_.empty() && index_.find_first_not_of("0123456789") == std::string::npos; }
  const std::string& index() const { return index_; }
  void unload() {
    if (ok() && !unloaded_) pactl("unload-module " + index_);
    unloaded_ = true;
  }

 private:
  std::string index_;
  bool unloaded_ = false;
};

}  // namespace nuvela::testing
