/*
 * Drains a file's stream buffer into a string; an empty file gives an empty string, not nullopt.
 */
#include "platform/core/read_file.h"

#include <fstream>
#include <iterator>

namespace nuvela {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Without the extra parentheses this would declare a function.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace nuvela
