/*
 * Checks the engine's metrics record and the statistics line it logs from time to time. The tests
 * pass the time in, so 12 s or 60 s go by without waiting, and they read the line back through a
 * log capture. The interval runs from the record's creation and then from the last time a line was
 * due.
 */
#include "engine/src/metrics.h"

#include <gtest/gtest.h>

#include "engine/tests/log_capture.h"

namespace nuvela {
namespace {

using std::chrono::milliseconds;

TEST(Metrics, NewRecordReadsZero) {
  Metrics m;
  const MetricsValues v = m.snapshot();
  EXPECT_EQ(v.input_level_rms, 0.0f);
  EXPECT_EQ(v.output_level_rms, 0.0f);
  EXPECT_EQ(v.cpu_percent, 0.0f);
  EXPECT_EQ(v.drift_ppm, 0.0f);
  EXPECT_EQ(v.latency_us + v.dropped_frames + v.estimated_latency_us + v.output_underruns +
                v.input_overruns + v.latency_trims,
            0u);
  EXPECT_EQ(v.input_sample_rate + v.output_sample_rate, 0u);
}

// Called every 10 ms for 12 s of injected time: the first line once 5 whole seconds have passed,
// then never two less than 5 s apart.
TEST(Metrics, StatsLineAtMostEveryFiveSeconds) {
  test::LogCapture log;
  const Instant start = now();
  Metrics m(start);
  std::vector<int> emitted_at_ms;
  for (int ms = 10; ms <= 12000; ms += 10) {
    const size_t before = log.count("pipeline stats");
    m.log_stats(start + milliseconds(ms));
    // Comparing the count before and after the call tells which call wrote the line.
    if (log.count("pipeline stats") != before) emitted_at_ms.push_back(ms);
  }
  // The next line would be due at 15000 ms, beyond the end of the loop.
  EXPECT_EQ(emitted_at_ms, (std::vector<int>{5000, 10000}));
  EXPECT_EQ(m.last_log(), start + milliseconds(10000));

  // A record made long before its first block logs at that first block.
  Metrics old(start);
  old.log_stats(start + std::chrono::seconds(60));
  // Two lines from the loop and one from the old record: 60 s of silence give a single line, not
  // twelve.
  EXPECT_EQ(log.count("pipeline stats"), 3u);
}

TEST(Metrics, StatsLineCarriesTheFieldsAsDisplayTexts) {
  test::LogCapture log;
  const Instant start = now();
  Metrics m(start);
  m.estimated_latency_us = 23400;
  m.latency_us = 850;
  m.output_underruns = 2;
  m.input_overruns = 3;
  m.latency_trims = 1;
  m.drift_ppm.store(-12.4f);
  m.cpu_percent.store(8.5f);
  m.dropped_frames = 4;
  m.input_level_rms.store(0.0125f);  // -38.06 dB
  m.output_level_rms.store(0.0f);
  m.log_stats(start + std::chrono::seconds(5));
  auto lines = log.matching("pipeline stats");
  ASSERT_EQ(lines.size(), 1u);
  // 23400 µs becomes 23.4 ms, -12.4 ppm is shown as -12, and a level of 0 as -100 dB.
  EXPECT_NE(lines[0].find("INFO nuvela_engine::metrics: pipeline stats latency_ms=\"23.4\" process_us=850 "
                          "underruns=2 overruns=3 trims=1 drift_ppm=\"-12\" cpu=\"8.5%\" dropped=4 "
                          "input_db=\"-38\" output_db=\"-100\""),
            std::string::npos)
      << lines[0];
}

TEST(Metrics, LevelTextsInDecibels) {
  struct Case {
    float rms;
    const char* text;
  };
  // The text is 20 * log10(rms) as a whole number: 0.5 gives -6.02, shown as -6. At 1e-10 it is
  // still calculated, giving -200, while 9e-11 and 0 get the fixed text -100.
  const Case cases[] = {{0.0f, "-100"}, {1e-10f, "-200"}, {9e-11f, "-100"}, {1.0f, "0"}, {0.5f, "-6"}};
  for (const auto& c : cases) EXPECT_EQ(level_db_text(c.rms), c.text) << c.rms;
}

TEST(Metrics, LastLogAdvancesEvenWhenTheLineIsFilteredOut) {
  test::LogCapture log("info,nuvela_engine::metrics=warn");
  const Instant start = now();
  Metrics m(start);
  m.log_stats(start + std::chrono::seconds(6));
  EXPECT_EQ(log.count("pipeline stats"), 0u);
  // The time moves on although the filter drops the line. Otherwise each later call would find the
  // line due again.
  EXPECT_EQ(m.last_log(), start + std::chrono::seconds(6));
}

}  // namespace
}  // namespace nuvela
