#pragma once
// The page's recording length as the test recorder takes it.
#include <algorithm>
#include <cmath>

#include "engine/src/test_recorder.h"

namespace nuvela::commands {

// Clamped to 0..10 s while still a double, so that no value (huge, infinite or NaN) ever meets a
// conversion to float that it does not fit; NaN records the full 10 s.
inline float recording_seconds(double requested) {
  if (std::isnan(requested)) return test_recorder::kMaxSeconds;
  return float(std::clamp(requested, 0.0, double(test_recorder::kMaxSeconds)));
}

}  // namespace nuvela::commands
