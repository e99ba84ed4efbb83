#pragma once
// A wake-up call from a stream callback to a waiting thread: the capture callback rings it after
// each publication, so the pipeline thread sleeps until audio arrives instead of polling. Ringing
// takes no lock and allocates nothing (an atomic add, and a system wake-up only when a thread
// waits); a ring with nobody waiting is kept for the next wait.
#include <chrono>
#include <atomic>
#include <semaphore>

namespace nuvela {

class Wakeup {
 public:
  void ring() {
    // Rings beyond what the waiter has taken only cost it a spare pass; never past the limit.
    if (pending_.fetch_add(1, std::memory_order_relaxed) < kMaxPending) calls_.release();
    else pending_.fetch_sub(1, std::memory_order_relaxed);
  }
  // True when rung within `timeout` (or before this call).
  bool wait_for(std::chrono::microseconds timeout) {
    if (!calls_.try_acquire_for(timeout)) return false;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr int kMaxPending = 1 << 20;
  std::atomic<int> pending_{0};
  std::counting_semaphore<kMaxPending> calls_{0};
};

}  // namespace nuvela
