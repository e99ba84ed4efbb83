/*
 * Checks that read_whole_file returns a file's bytes unchanged, an empty string for an empty file
 * and no value for a missing one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/read_file.h"

namespace nuvela {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, EveryByteOrNone) {
  const fs::path dir = fs::temp_directory_path() / ("nv-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The explicit length keeps the text from ending at its NUL.
  const std::string bytes = std::string("a\0b\r\n\xff", 6) + std::string(100000, 'x');
  // The temporary stream closes, and so flushes, before the read.
  std::ofstream(dir / "file", std::ios::binary) << bytes;
  EXPECT_EQ(read_whole_file(dir / "file"), bytes);
  std::ofstream(dir / "empty", std::ios::binary);
  EXPECT_EQ(read_whole_file(dir / "empty"), std::string());
  EXPECT_EQ(read_whole_file(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nuvela
