#pragma once
// f32 values shared between threads, stored as their bit patterns in atomic cells.
#include <atomic>
#include <bit>
#include <cstdint>

namespace nuvela {

class AtomicF32 {
 public:
  explicit AtomicF32(float v = 0.0f) : bits_(std::bit_cast<uint32_t>(v)) {}
  float load(std::memory_order o = std::memory_order_relaxed) const {
    return std::bit_cast<float>(bits_.load(o));
  }
  void store(float v, std::memory_order o = std::memory_order_relaxed) {
    bits_.store(std::bit_cast<uint32_t>(v), o);
  }

 private:
  std::atomic<uint32_t> bits_;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

}  // namespace nuvela
