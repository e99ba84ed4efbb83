/*
 * Starts threads under a full name kept per thread and a shortened one for the OS, and asks for
 * real-time scheduling.
 */
#include "platform/core/thread.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <system_error>

namespace nuvela {
namespace {
thread_local std::string t_name;
}

std::string os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  std::string out(name);
  // "nv-" leaves 12 bytes for the rest; anything longer is cut below.
  if (out.size() > kMax && out.rfind("nuvela-", 0) == 0) out = "nv-" + out.substr(7);
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    // Copies the name, since the handler below still needs it.
    std::thread t([name, body = std::move(body)]() mutable {
      t_name = name;
      pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
      body();
    });
    return t;
  } catch (const std::system_error& e) {
    return Error("failed to spawn thread " + name, Error(e.what()));
  }
}

const std::string& current_thread_name() { return t_name; }

Status request_realtime_priority(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // pthread calls return the error number instead of setting errno.
  if (rc != 0) return Error(std::strerror(rc));
  return {};
}

}  // namespace nuvela
