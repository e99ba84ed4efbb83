/*
 * Checks small building blocks independently of each other: error chains and results, saturating
 * number conversion, thread names and a float kept in an atomic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/core/atomic_f32.h"
#include "platform/core/convert.h"
#include "platform/core/error.h"
#include "platform/core/thread.h"

namespace nuvela {
namespace {

TEST(Error, ShowsOutermostMessageAndKeepsCause) {
  Error e("Failed to start input stream", Error("device not available"));
  EXPECT_EQ(e.message(), "Failed to start input stream");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "device not available");
  EXPECT_EQ(e.chain(), "Failed to start input stream: device not available");

  Result<int> r = Error("nope");
  EXPECT_FALSE(r.ok());
  Result<int> v = 3;
  EXPECT_EQ(v.value(), 3);
  Status s;
  EXPECT_TRUE(s.ok());
}

TEST(Convert, TruncatesAndSaturates) {
  EXPECT_EQ(saturating_cast<int32_t>(1.9f), 1);
  EXPECT_EQ(saturating_cast<int32_t>(-1.9f), -1);
  EXPECT_EQ(saturating_cast<int32_t>(std::nanf("")), 0);
  // 3e9 exceeds the int32_t maximum of 2147483647, where a plain cast would be undefined
  // behaviour.
  EXPECT_EQ(saturating_cast<int32_t>(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturating_cast<int32_t>(-3e9f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturating_cast<int32_t>(INFINITY), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturating_cast<uint32_t>(-5.0f), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(saturating_cast<int16_t>(40000.0f), 32767);
  // The fraction is dropped before the limit matters: 255.9 becomes 255, which still fits.
  EXPECT_EQ(saturating_cast<uint8_t>(255.9f), 255);
}

// Linux allows 15 characters plus the terminator. "nuvela-pipeline" has exactly 15 and stays;
// "nuvela-voicelock" has 16, so its prefix becomes "nv-"; a long name without that prefix is cut
// at 15.
TEST(Thread, NamesAreShortenedForTheSystemOnly) {
  EXPECT_EQ(os_thread_name("nuvela-pipeline"), "nuvela-pipeline");
  EXPECT_EQ(os_thread_name("nuvela-voicelock"), "nv-voicelock");
  EXPECT_EQ(os_thread_name("nuvela-rx-pipeline"), "nv-rx-pipeline");
  EXPECT_EQ(os_thread_name("a-very-long-thread-name"), "a-very-long-thr");

  std::string seen;
  auto t = spawn_named("nuvela-voicelock", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t.ok());
  // The thread writes seen by reference, so it must be joined before the string is read.
  t.value().join();
  EXPECT_EQ(seen, "nuvela-voicelock");
}

TEST(AtomicF32, StoresBitPatterns) {
  AtomicF32 a(0.25f);
  EXPECT_EQ(a.load(), 0.25f);
  a.store(-0.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit can show that it survived.
  EXPECT_TRUE(std::signbit(a.load()));
}

}  // namespace
}  // namespace nuvela
