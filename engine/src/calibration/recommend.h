#pragma once
// Advice for the user from the three measurement records: short French texts (written without
// accents), in a fixed order, never an empty list.
#include <string>
#include <vector>

#include "engine/src/calibration/report.h"

namespace nuvela::calibration {

std::vector<std::string> recommend(const SignalResult& signal, const EnvironmentResult& environment,
                                   const SpeechResult& speech);

}  // namespace nuvela::calibration
