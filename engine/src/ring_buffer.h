#pragma once
// Bounded single-producer single-consumer queue between two real-time threads: the capture
// callback and the pipeline thread, the pipeline thread and the playback callback, the Voice Lock
// gate and its worker. No lock, no allocation and no system call after creation.
//
// Positions count from 0 to 2 x capacity - 1, so all slots can be used while "full" and "empty"
// stay distinct, and any capacity works (no power of two needed). Each end owns one position and
// only reads the other end's: the producer fills slots before it publishes its tail (release),
// the consumer reads the tail (acquire) before touching the slots, and the mirror for the head.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace nuvela {

template <typename T>
class RingProducer;
template <typename T>
class RingConsumer;

// Up to two contiguous runs of slots: to the end of the storage, then from its start.
template <typename T>
struct RingStretches {
  std::span<T> first;
  std::span<T> second;
  uint64_t size() const { return first.size() + second.size(); }
};

template <typename T>
class RingBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as plain memory");

 public:
  // The two ends of a new ring; the ring lives until both ends are gone.
  static std::pair<RingProducer<T>, RingConsumer<T>> create(uint64_t capacity);

  explicit RingBuffer(uint64_t capacity)
      : capacity_(std::max<uint64_t>(capacity, 1)),
        storage_(std::make_unique_for_overwrite<T[]>(capacity_)) {}

  uint64_t capacity() const { return capacity_; }

  uint64_t slot(uint64_t position) const {
    return position < capacity_ ? position : position - capacity_;
  }
  uint64_t advanced(uint64_t position, uint64_t k) const {
    return position < 2 * capacity_ - k ? position + k : position + k - 2 * capacity_;
  }
  uint64_t occupancy(uint64_t tail, uint64_t head) const {
    return tail >= head ? tail - head : tail + 2 * capacity_ - head;
  }
  // n slots starting at position, split where the storage ends.
  RingStretches<T> stretches(uint64_t position, uint64_t n) const {
    const uint64_t s = slot(position);
    const uint64_t first = std::min(n, capacity_ - s);
    return {std::span<T>(storage_.get() + s, first), std::span<T>(storage_.get(), n - first)};
  }

 private:
  friend class RingProducer<T>;
  friend class RingConsumer<T>;

  // Each position on its own 128-byte stretch (two cache lines, against adjacent-line prefetch),
  // away from the reference counts that precede the object.
  alignas(128) std::atomic<uint64_t> head_{0};  // written by the consumer only
  alignas(128) std::atomic<uint64_t> tail_{0};  // written by the producer only
  alignas(128) const uint64_t capacity_;
  const std::unique_ptr<T[]> storage_;
};

// The writing end; owned by exactly one thread at a time.
template <typename T>
class RingProducer {
 public:
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&&) noexcept = default;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;

  uint64_t capacity() const { return ring_->capacity(); }
  // Position of the next slot to write (for diagnostics and tests).
  uint64_t position() const { return tail_; }

  // Free slots, from a fresh reading of the consumer's position.
  uint64_t free_slots() {
    cached_head_ = ring_->head_.load(std::memory_order_acquire);
    return ring_->capacity() - ring_->occupancy(tail_, cached_head_);
  }

  // Copies all values and publishes them at once; writes nothing when they do not fit.
  bool write(std::span<const T> values) {
    const uint64_t n = values.size();
    if (!has_room(n)) return false;
    RingStretches<T> dst = ring_->stretches(tail_, n);
    std::copy_n(values.data(), dst.first.size(), dst.first.data());
    std::copy_n(values.data() + dst.first.size(), dst.second.size(), dst.second.data());
    publish(n);
    return true;
  }

  // Queues one element; false when the ring is full (the caller drops it).
  bool push(const T& value) {
    if (!has_room(1)) return false;
    ring_->storage_[ring_->slot(tail_)] = value;
    publish(1);
    return true;
  }

  // Direct access to the next n free slots (n is cut to the room last seen), for producers that
  // convert straight into the storage; make them visible with publish().
  RingStretches<T> write_stretches(uint64_t n) const {
    n = std::min(n, ring_->capacity() - ring_->occupancy(tail_, cached_head_));
    return ring_->stretches(tail_, n);
  }
  // Publishes n slots filled through write_stretches().
  void publish(uint64_t n) {
    tail_ = ring_->advanced(tail_, n);
    ring_->tail_.store(tail_, std::memory_order_release);
  }

 private:
  friend class RingBuffer<T>;
  explicit RingProducer(std::shared_ptr<RingBuffer<T>> ring) : ring_(std::move(ring)) {}

  bool has_room(uint64_t n) {
    const uint64_t cap = ring_->capacity();
    if (n > cap) return false;
    if (cap - ring_->occupancy(tail_, cached_head_) >= n) return true;
    return free_slots() >= n;
  }

  std::shared_ptr<RingBuffer<T>> ring_;
  uint64_t cached_head_ = 0;
  uint64_t tail_ = 0;
};

// The reading end; owned by exactly one thread at a time.
template <typename T>
class RingConsumer {
 public:
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&&) noexcept = default;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;

  uint64_t capacity() const { return ring_->capacity(); }
  // Position of the next element to read (for diagnostics and tests).
  uint64_t position() const { return head_; }

  // Elements waiting, from a fresh reading of the producer's position.
  uint64_t available() {
    cached_tail_ = ring_->tail_.load(std::memory_order_acquire);
    return ring_->occupancy(cached_tail_, head_);
  }

  // The oldest n elements (n is cut to the count last seen), oldest first.
  RingStretches<const T> read_stretches(uint64_t n) const {
    n = std::min(n, ring_->occupancy(cached_tail_, head_));
    RingStretches<T> s = ring_->stretches(head_, n);
    return {s.first, s.second};
  }

  // Releases the oldest n elements (cut to the count last seen) to the producer.
  void advance(uint64_t n) {
    n = std::min(n, ring_->occupancy(cached_tail_, head_));
    head_ = ring_->advanced(head_, n);
    ring_->head_.store(head_, std::memory_order_release);
  }

  // The oldest element, or nothing when the ring is empty.
  std::optional<T> pop() {
    if (head_ == cached_tail_ && available() == 0) return std::nullopt;
    std::optional<T> value(ring_->storage_[ring_->slot(head_)]);
    head_ = ring_->advanced(head_, 1);
    ring_->head_.store(head_, std::memory_order_release);
    return value;
  }

 private:
  friend class RingBuffer<T>;
  explicit RingConsumer(std::shared_ptr<RingBuffer<T>> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<RingBuffer<T>> ring_;
  uint64_t head_ = 0;
  uint64_t cached_tail_ = 0;
};

template <typename T>
std::pair<RingProducer<T>, RingConsumer<T>> RingBuffer<T>::create(uint64_t capacity) {
  auto ring = std::make_shared<RingBuffer<T>>(capacity);
  return {RingProducer<T>(ring), RingConsumer<T>(ring)};
}

}  // namespace nuvela
