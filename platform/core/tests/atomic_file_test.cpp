/*
 * Runs write_file_atomically on a real folder: a successful write replaces the whole file, while a
 * failed one keeps the old contents. The fixture gives each test an empty folder, and entries()
 * counts what it holds, so a leftover temporary file shows up as an extra entry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform/core/atomic_file.h"

namespace nuvela {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Entries cannot be removed from a folder without write permission, so owner access comes back
    // first.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  const fs::path p = dir_ / "calibration.json";
  ASSERT_TRUE(write_file_atomically(p, "first, longer contents").ok());
  ASSERT_TRUE(write_file_atomically(p, "second").ok());
  EXPECT_EQ(slurp(p), "second");
  EXPECT_EQ(entries(), 1u);

  ASSERT_TRUE(write_file_atomically(dir_ / "secret.json", "{}", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "secret.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, FailureKeepsTheOldFile) {
  const fs::path p = dir_ / "calibration.json";
  ASSERT_TRUE(write_file_atomically(p, "old").ok());
  // Root bypasses permission bits, so under root the write below would succeed and the expected
  // failure would not occur.
  if (::geteuid() != 0) {
    // Without write permission no entry can be added or renamed here; the execute bit still lets
    // the path be reached.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const Status s = write_file_atomically(p, "new");
    EXPECT_FALSE(s.ok());
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(slurp(p), "old");
    EXPECT_EQ(entries(), 1u);
  }
  // The target is a folder: the rename fails and the temporary file goes away.
  fs::create_directories(dir_ / "taken");
  const Status s = write_file_atomically(dir_ / "taken", "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Failed to write " + (dir_ / "taken").string());
  // The two are calibration.json and the folder "taken".
  EXPECT_EQ(entries(), 2u);
  EXPECT_FALSE(write_file_atomically(dir_ / "missing" / "x.json", "new").ok());
}

}  // namespace
}  // namespace nuvela
