/*
 * Thin wrappers over the Linux futex call; the PRIVATE operations serve threads of one process
 * only.
 */
#include "platform/core/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace nuvela {

// The kernel reads the atomic as a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::microseconds timeout) {
  if (timeout.count() <= 0) return;
  // Split into seconds and nanoseconds: 1,500,000 µs gives 1 s and 500,000,000 ns.
  const timespec ts{time_t(timeout.count() / 1'000'000), long(timeout.count() % 1'000'000) * 1000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace nuvela
