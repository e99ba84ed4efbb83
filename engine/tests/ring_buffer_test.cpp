/*
 * Exercises the single-producer, single-consumer ring through its two ends, first on one thread
 * and then on two. The producer either copies with write() and push() or fills write_stretches()
 * in place and then calls publish(); the consumer reads read_stretches() and then calls advance(),
 * or uses pop(). Positions run to twice the capacity before they wrap, which keeps a full ring
 * apart from an empty one.
 */
#include "engine/src/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace nuvela {
namespace {

std::vector<float> iota_values(size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Reads n elements in order and frees their slots. The copy is made before advance(), since after
// it the producer may overwrite them.
std::vector<float> read_all(RingConsumer<float>& c, uint64_t n) {
  EXPECT_GE(c.available(), n);
  auto s = c.read_stretches(n);
  std::vector<float> out(s.first.begin(), s.first.end());
  out.insert(out.end(), s.second.begin(), s.second.end());
  c.advance(n);
  return out;
}

TEST(RingBuffer, FillsToCapacityAndWrapsPositionsAtTwiceTheCapacity) {
  // None of these is a power of two, so wrapping cannot rely on masking bits.
  for (uint64_t capacity : {4800u, 11025u, 200u, 7u}) {
    SCOPED_TRACE(capacity);
    auto [p, c] = RingBuffer<float>::create(capacity);
    ASSERT_TRUE(p.write(iota_values(capacity, 0)));
    EXPECT_EQ(p.free_slots(), 0u);
    EXPECT_EQ(c.available(), capacity);
    // Both ends now point at the same slot; only the positions, capacity against 0, tell that the
    // ring is full.
    EXPECT_EQ(p.position(), capacity);
    EXPECT_EQ(c.position(), 0u);
    EXPECT_FALSE(p.write(iota_values(1, 0)));  // full: nothing written
    EXPECT_EQ(read_all(c, capacity), iota_values(capacity, 0));
    // A second lap brings both positions back to 0.
    ASSERT_TRUE(p.write(iota_values(capacity, 1)));
    EXPECT_EQ(read_all(c, c.available()), iota_values(capacity, 1));
    // With a capacity of 7, the position goes from 7 to 14, which wraps to 0.
    EXPECT_EQ(p.position(), 0u);
    EXPECT_EQ(c.position(), 0u);
    EXPECT_EQ(c.available(), 0u);
    EXPECT_EQ(p.free_slots(), capacity);
  }
}

TEST(RingBuffer, WriteAcrossTheEndOfStorageComesBackInTwoStretches) {
  auto [p, c] = RingBuffer<float>::create(4800);
  ASSERT_TRUE(p.write(std::vector<float>(4750, 0.0f)));
  read_all(c, c.available());
  ASSERT_TRUE(p.write(iota_values(100, 1)));
  ASSERT_EQ(c.available(), 100u);
  auto s = c.read_stretches(100);
  // The write starts at slot 4750, so 50 values fit before the end of storage and the other 50
  // continue at slot 0.
  ASSERT_EQ(s.first.size(), 50u);
  ASSERT_EQ(s.second.size(), 50u);
  EXPECT_EQ(s.first[0], 1.0f);
  EXPECT_EQ(s.second[0], 51.0f);
  EXPECT_EQ(s.second[49], 100.0f);
  c.advance(100);
  EXPECT_EQ(p.free_slots(), 4800u);
}

TEST(RingBuffer, WriteStretchesLetTheProducerFillInPlace) {
  auto [p, c] = RingBuffer<float>::create(10);
  ASSERT_TRUE(p.write(iota_values(8, 0)));
  read_all(c, 8);
  // This call also refreshes the room the producer knows of; before it, only the 2 slots left
  // after the write would count.
  ASSERT_EQ(p.free_slots(), 10u);
  auto s = p.write_stretches(5);
  // Slots 8 and 9 come first, then 0 to 2.
  ASSERT_EQ(s.first.size(), 2u);
  ASSERT_EQ(s.second.size(), 3u);
  float v = 100;
  for (float& x : s.first) x = v++;
  for (float& x : s.second) x = v++;
  EXPECT_EQ(c.available(), 0u);  // nothing visible before publication
  p.publish(5);
  EXPECT_EQ(read_all(c, c.available()), iota_values(5, 100));
  // A request is cut to the room last seen: stale until free_slots() looks again.
  EXPECT_EQ(p.write_stretches(50).size(), 5u);
  EXPECT_EQ(p.free_slots(), 10u);
  EXPECT_EQ(p.write_stretches(50).size(), 10u);
}

// A struct element in place of a plain float; segment carries the sequence number that shows the
// order.
struct Item {
  float samples[4];
  uint32_t segment;
  bool speech;
};

TEST(RingBuffer, PushAndPopSingleElements) {
  auto [p, c] = RingBuffer<Item>::create(200);
  EXPECT_FALSE(c.pop().has_value());  // empty: nothing, nothing changes
  EXPECT_EQ(c.position(), 0u);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(p.push(Item{{float(i)}, i, i % 2 == 0}));
  EXPECT_FALSE(p.push(Item{{}, 999, false}));  // full: refused, nothing changes
  EXPECT_EQ(p.position(), 200u);
  auto first = c.pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->segment, 0u);
  EXPECT_TRUE(first->speech);
  // One pop frees exactly one slot, and this item goes into it, across the end of storage.
  EXPECT_TRUE(p.push(Item{{}, 200, false}));
  for (uint32_t i = 1; i <= 200; ++i) {
    auto item = c.pop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->segment, i);
  }
  EXPECT_FALSE(c.pop().has_value());
}

// Both ends on their own threads, in odd-sized bursts, with a ring small enough to wrap and fill
// often. Every value must arrive once, in order. Also run under the thread sanitizer.
TEST(RingBuffer, ProducerAndConsumerRunConcurrently) {
  // Below 2^24, so each counter value is exact as a float and can be compared for equality.
  constexpr uint64_t kTotal = 400000;
  auto [p, c] = RingBuffer<float>::create(1000);
  std::thread producer([&p] {
    std::vector<float> chunk(333);
    uint64_t next = 0;
    while (next < kTotal) {
      // Free room can only grow while the producer looks at it, so a write of this size has to
      // succeed.
      const uint64_t n = std::min<uint64_t>({chunk.size(), p.free_slots(), kTotal - next});
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      for (uint64_t i = 0; i < n; ++i) chunk[i] = float(next + i);
      ASSERT_TRUE(p.write(std::span<const float>(chunk.data(), n)));
      next += n;
    }
  });
  uint64_t expected = 0;
  bool in_order = true;
  while (expected < kTotal) {
    // Bursts of up to 257 against writes of up to 333 in a ring of 1000 keep moving the point
    // where the stretches split.
    const uint64_t n = std::min<uint64_t>(c.available(), 257);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    auto s = c.read_stretches(n);
    for (float x : s.first) in_order &= (x == float(expected++));
    for (float x : s.second) in_order &= (x == float(expected++));
    // Comes after the comparison, because it hands the slots back to the producer.
    c.advance(n);
  }
  // Once the producer has ended, an empty ring proves that nothing was sent beyond the expected
  // count.
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(c.available(), 0u);
}

}  // namespace
}  // namespace nuvela
