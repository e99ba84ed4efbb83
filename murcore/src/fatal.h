#pragma once
// Conditions that the program's own set-up rules out (a missing key in the compiled-in model
// configuration, an unreadable compiled-in archive, a violated size invariant) stop the program.
#include <string_view>

namespace murcore {

// Logs the message under murcore::inference, writes it to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace murcore
