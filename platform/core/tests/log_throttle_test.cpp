#include "platform/core/log_throttle.h"

#include <gtest/gtest.h>

namespace nuvela {
namespace {

TEST(LogThrottle, FirstPassesThenOnePerIntervalWithTheCountHeldBack) {
  using std::chrono::milliseconds;
  LogThrottle throttle(milliseconds(5000));
  const Instant t0 = now();
  struct Step {
    int at_ms;
    std::optional<uint64_t> expected;
  };
  const Step steps[] = {
      {0, 0},         // the first one
      {10, {}},       {20, {}}, {4999, {}},
      {5000, 3},      // five seconds after the last line: the three held back
      {5010, {}},
      {20000, 1},
      {20001, {}},
  };
  for (const Step& s : steps) EXPECT_EQ(throttle.pass(t0 + milliseconds(s.at_ms)), s.expected) << s.at_ms;
}

}  // namespace
}  // namespace nuvela
