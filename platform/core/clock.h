#pragma once
// The monotonic clock and the millisecond / microsecond stamps measured from a start instant.
#include <chrono>
#include <cstdint>

namespace nuvela {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

inline Instant now() { return MonoClock::now(); }

inline uint64_t millis_since(Instant start, Instant t = now()) {
  return t <= start ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

inline uint64_t micros_since(Instant start, Instant t = now()) {
  return t <= start ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t - start).count());
}

inline double seconds_between(Instant a, Instant b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace nuvela
