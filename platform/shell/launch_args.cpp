/*
 * Splits the kernel's NUL-separated record of the command line into strings and searches them for
 * an exact flag.
 */
#include "platform/shell/launch_args.h"

#include <fstream>
#include <iterator>

namespace nuvela::shell {

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    // An empty argument is kept: a, NUL, NUL, b, NUL gives "a", "" and "b".
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

}  // namespace nuvela::shell
