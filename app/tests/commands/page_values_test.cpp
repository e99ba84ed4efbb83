// What the commands make of the page's values, and the meters' reply form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/commands/metrics_snapshot.h"
#include "app/src/commands/recording_duration.h"
#include "app/src/commands/strength.h"

namespace nuvela::commands {
namespace {

TEST(PageValues, StrengthNamesAreExact) {
  EXPECT_EQ(strength_code("low"), 0);
  EXPECT_EQ(strength_code("medium"), 1);
  EXPECT_EQ(strength_code("high"), 2);
  EXPECT_EQ(strength_code("auto"), 3);
  // Matching neither trims nor folds case: "auto " gives no value rather than 3.
  for (const char* other : {"Low", " low", "", "HIGH", "auto "}) EXPECT_EQ(strength_code(other), std::nullopt) << other;
}

// The range is 0 to 10 seconds, so 11.0 becomes 10 and -3.0 becomes 0. The clamp has to work on
// the double: 1e300 does not fit a float, and converting it first would be undefined. NaN compares
// false with both bounds and must come out as 10, not 0.
TEST(PageValues, RecordingLengthIsClampedBeforeAnyConversion) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double requested;
    float seconds;
  } cases[] = {{10.0, 10.0f}, {2.5, 2.5f}, {0.0, 0.0f},  {-3.0, 0.0f},   {11.0, 10.0f}, {1e300, 10.0f},
               {inf, 10.0f},  {-inf, 0.0f}, {-1e300, 0.0f}, {std::nan(""), 10.0f}};
  for (const auto& c : cases) EXPECT_EQ(recording_seconds(c.requested), c.seconds) << c.requested;
}

TEST(PageValues, MetricsReplyKeepsKeyOrderAndWritesNonFiniteAsNull) {
  Metrics m;
  // 0.25 and -12.5 are exact in binary, so the expected text does not depend on rounding.
  m.input_level_rms.store(0.25f);
  // JSON has no NaN or infinity; both must become null while their keys stay in place.
  m.output_level_rms.store(std::numeric_limits<float>::quiet_NaN());
  m.latency_us.store(1234);
  m.cpu_percent.store(std::numeric_limits<float>::infinity());
  m.dropped_frames.store(3);
  // Stored in microseconds but reported in milliseconds: 21500 becomes 21.5, while latency_us
  // passes through unchanged.
  m.estimated_latency_us.store(21500);
  m.output_underruns.store(4);
  m.input_overruns.store(5);
  m.latency_trims.store(6);
  m.drift_ppm.store(-12.5f);
  m.input_sample_rate.store(44100);
  m.output_sample_rate.store(48000);
  EXPECT_EQ(MetricsSnapshot::of(m).to_json().dump(),
            R"({"input_level_rms":0.25,"output_level_rms":null,"latency_us":1234,"cpu_percent":null,)"
            R"("dropped_frames":3,"estimated_latency_ms":21.5,"output_underruns":4,"input_overruns":5,)"
            R"("latency_trims":6,"drift_ppm":-12.5,"input_sample_rate":44100,"output_sample_rate":48000})");
  // Untouched metrics show the number kinds: float fields print 0.0, integer fields 0.
  EXPECT_EQ(MetricsSnapshot::of(Metrics()).to_json().dump(),
            R"({"input_level_rms":0.0,"output_level_rms":0.0,"latency_us":0,"cpu_percent":0.0,)"
            R"("dropped_frames":0,"estimated_latency_ms":0.0,"output_underruns":0,"input_overruns":0,)"
            R"("latency_trims":0,"drift_ppm":0.0,"input_sample_rate":0,"output_sample_rate":0})");
}

}  // namespace
}  // namespace nuvela::commands
