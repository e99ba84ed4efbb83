#pragma once
// Lets a warning that may repeat every block through once, then at most once per interval,
// counting what it held back. Used on time-critical threads: it allocates nothing and takes no
// lock; only the line that passes costs a log call. One owner, one thread.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/core/clock.h"

namespace nuvela {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(5)) : interval_(interval) {}

  // When the event may be logged now: the number of events held back since the last line
  // (0 for the first). Otherwise nullopt, and the event is counted.
  std::optional<uint64_t> pass(Instant t = now()) {
    if (passed_any_ && t - last_ < interval_) {
      ++suppressed_;
      return std::nullopt;
    }
    passed_any_ = true;
    last_ = t;
    const uint64_t held_back = suppressed_;
    suppressed_ = 0;
    return held_back;
  }

 private:
  std::chrono::milliseconds interval_;
  bool passed_any_ = false;
  Instant last_{};
  uint64_t suppressed_ = 0;
};

}  // namespace nuvela
