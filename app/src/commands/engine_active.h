#pragma once
// Whether the user has the send pipeline switched on. Set by a successful engine start command,
// cleared first thing by the stop command; the supervisor restarts the engine only while it is set.
#include <atomic>

namespace nuvela::commands {

inline std::atomic<bool> ENGINE_ACTIVE{false};

}  // namespace nuvela::commands
