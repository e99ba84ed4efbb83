#pragma once
// Named threads. Linux caps thread names at 15 bytes, so a longer name is shortened for the OS
// ("nuvela-voicelock" shows as "nv-voicelock") while the code keeps the full name.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/error.h"

namespace nuvela {

// The name the OS gets for a thread called `name`.
std::string os_thread_name(std::string_view name);

// Starts a thread called `name` running `body`. Fails (with the system's reason as the cause)
// when the thread cannot be created.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

// The full name of the calling thread when it was started by spawn_named, else "".
const std::string& current_thread_name();

// Asks for real-time scheduling (SCHED_FIFO) for the calling thread. Fails with the system's
// reason when refused; the thread keeps its normal priority then.
Status request_realtime_priority(int priority = 10);

}  // namespace nuvela
