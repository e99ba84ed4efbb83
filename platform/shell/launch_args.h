#pragma once
// The process's own command line, read afresh from the system at each call.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvela::shell {

// The arguments, the program path included.
std::vector<std::string> process_args();

// True when one argument equals `flag` exactly (no prefix, no "=value", case-sensitive).
bool has_flag(std::span<const std::string> args, std::string_view flag);

}  // namespace nuvela::shell
