#pragma once
// The system's wait-on-an-address primitive, without the spinning and yielding that the standard
// library's waits do first: for a thread that sleeps most of each period, those cost more system
// calls than the wait itself.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace nuvela {

// Sleeps while `word` holds `expected`, at most `timeout`; returns early on futex_wake_one, a
// change of the word seen on entry, or a signal. The caller checks the word again.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::microseconds timeout);
// Wakes one thread sleeping in futex_wait on `word`.
void futex_wake_one(std::atomic<uint32_t>& word);

}  // namespace nuvela
