/*
 * Checks how the health record turns time stamps and reported errors into one message for the
 * user. A stored error comes back from problem() until mark_alive() clears it and renews the
 * stamps; stalls are judged only when the caller asks. Times are passed in, so no test has to
 * wait.
 */
#include "engine/src/health.h"

#include <gtest/gtest.h>

#include "engine/tests/log_capture.h"

namespace nuvela {
namespace {

const char* kMicStall = "Le micro ne transmet plus de son (mise en veille ou périphérique déconnecté).";
const char* kOutStall = "La sortie audio ne répond plus (mise en veille ou périphérique déconnecté).";

// A stall begins past 1500 ms: at 2501 a stamp of 1000 is 1501 old and counts, while 2000 is only
// 501 old. For stamps ahead of now, a plain unsigned subtraction would wrap to a huge age and
// report a false stall.
TEST(Health, StallsFollowTheStampsWithTheMicrophoneFirst) {
  struct Case {
    uint64_t input_ms, output_ms, now_ms;
    bool check_stall;
    const char* expected;  // nullptr: no problem
  };
  const Case cases[] = {
      {1000, 1000, 2500, true, nullptr},     // exactly 1500 ms is not a stall
      {1000, 2000, 2501, true, kMicStall},
      {2000, 1000, 2501, true, kOutStall},
      {1000, 1000, 9000, true, kMicStall},   // both stalled: the microphone text
      {5000, 5000, 4000, true, nullptr},     // stamps newer than now: not stalled
      {0, 0, 99999, false, nullptr},         // no stall check asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_ms);
    Health h;
    h.last_input_ms = c.input_ms;
    h.last_output_ms = c.output_ms;
    auto p = h.problem(c.now_ms, c.check_stall);
    if (c.expected) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, c.expected);
    } else {
      EXPECT_FALSE(p.has_value()) << *p;
    }
  }
}

TEST(Health, FirstErrorWinsUntilMarkedAlive) {
  test::LogCapture log;
  Health h;
  h.report_error("Micro débranché ou indisponible.");
  h.report_error("Erreur du flux de sortie : boom");
  EXPECT_EQ(log.count("ERROR nuvela_engine::health: Micro débranché ou indisponible."), 1u);
  EXPECT_EQ(log.count("ERROR nuvela_engine::health: Erreur du flux de sortie : boom"), 1u);
  // Asking repeatedly shows that reading the problem does not use it up.
  for (bool check_stall : {false, true, false}) {
    // Stamps are fresh, so only the stored error can be the problem.
    EXPECT_EQ(h.problem(0, check_stall), "Micro débranché ou indisponible.");
  }
  // Non-zero values, so that the zero sum below proves mark_alive() resets them.
  h.input_frames = 480;
  h.output_frames = 480;
  h.input_latency_us = 3000;
  h.output_latency_us = 4000;
  h.mark_alive(7000);
  EXPECT_FALSE(h.problem(7000, true).has_value());
  EXPECT_EQ(h.last_input_ms, 7000u);
  EXPECT_EQ(h.last_output_ms, 7000u);
  EXPECT_EQ(h.last_output_us, 7000000u);
  EXPECT_EQ(h.input_frames + h.output_frames + h.input_latency_us + h.output_latency_us, 0u);
  h.report_error("Erreur du flux micro : later");
  EXPECT_EQ(h.problem(7000, false), "Erreur du flux micro : later");
}

// Partial units are cut off, not rounded: 2999 µs is 2 ms. An instant before the start gives 0.
TEST(Health, ElapsedTimeCountsFromTheStartInstant) {
  const Instant start = now();
  Health h(start);
  EXPECT_EQ(h.elapsed_ms(start + std::chrono::microseconds(2999)), 2u);
  EXPECT_EQ(h.elapsed_us(start + std::chrono::nanoseconds(2999)), 2u);
  EXPECT_EQ(h.elapsed_ms(start - std::chrono::seconds(1)), 0u);
}

}  // namespace
}  // namespace nuvela
