#pragma once
// A wake-up call from a stream callback to a waiting thread: the capture callback rings it after
// each publication, so the pipeline thread sleeps until audio arrives instead of polling. Ringing
// takes no lock and allocates nothing (an atomic add, and a system wake-up only when the thread
// sleeps); a ring with nobody waiting is kept for the next wait.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/core/futex.h"

namespace nuvela {

class Wakeup {
 public:
  void ring() {
    // Rings beyond what the waiter has taken only cost it a spare pass; never past the limit.
    if (pending_.fetch_add(1) >= kMaxPending) pending_.fetch_sub(1);
    if (sleeping_.load()) futex_wake_one(pending_);
  }
  // True when rung within `timeout` (or before this call). One waiter at a time.
  bool wait_for(std::chrono::microseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (take()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // A ring after the flag is up either shows in the word, which the sleep then refuses, or
      // sees the flag and wakes the sleep.
      sleeping_.store(true);
      if (pending_.load() == 0) futex_wait(pending_, 0, left);
      sleeping_.store(false);
    }
  }

 private:
  bool take() {
    uint32_t n = pending_.load();
    while (n > 0 && !pending_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }
  static constexpr uint32_t kMaxPending = 1u << 20;
  std::atomic<uint32_t> pending_{0};
  std::atomic<bool> sleeping_{false};
};

}  // namespace nuvela
