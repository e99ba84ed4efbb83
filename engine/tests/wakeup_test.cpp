// The capture callback's wake-up call to the pipeline thread.
#include "engine/src/wakeup.h"

#include <gtest/gtest.h>

#include <thread>

namespace nuvela {
namespace {

using namespace std::chrono_literals;

TEST(WakeupTest, RingsAreKeptCountedAndWakeASleepingWaiter) {
  Wakeup w;
  EXPECT_FALSE(w.wait_for(2ms));  // nobody rang

  w.ring();
  w.ring();
  EXPECT_TRUE(w.wait_for(0us));  // rung before the wait: no sleep needed
  EXPECT_TRUE(w.wait_for(0us));
  EXPECT_FALSE(w.wait_for(0us));

  // Rung while the waiter sleeps on a long timeout: it returns long before.
  for (int i = 0; i < 50; ++i) {
    std::thread ringer([&] {
      std::this_thread::sleep_for(200us);
      w.ring();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.wait_for(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ringer.join();
  }
  EXPECT_FALSE(w.wait_for(0us));
}

}  // namespace
}  // namespace nuvela
