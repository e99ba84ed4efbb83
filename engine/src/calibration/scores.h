#pragma once
// The four scores of a calibration run (0 to 100), the processing settings it derives, and the
// date text of its report. Pure 32-bit float arithmetic on the measurement records.
#include <cstdint>
#include <string>

#include "engine/src/calibration/report.h"

namespace nuvela::calibration {

uint32_t score_hardware(const SignalResult& signal);
uint32_t score_environment(const EnvironmentResult& environment);
uint32_t score_speech(const SpeechResult& speech);
uint32_t score_overall(uint32_t hardware, uint32_t environment, uint32_t speech);

PipelineConfig derive_pipeline_config(const SignalResult& signal, const EnvironmentResult& environment,
                                      const SpeechResult& speech);

// Whole seconds since 1970-01-01 00:00:00 UTC by the wall clock, as decimal digits; "0" at or
// before that instant.
std::string unix_date();

// Nearest integer, halves away from zero, clamped to 0..100; NaN gives 0.
uint32_t to_score(float sum);

}  // namespace nuvela::calibration
