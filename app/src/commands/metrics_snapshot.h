#pragma once
// The page's meters and the session report read the send pipeline's metrics as one snapshot.
#include <cstdint>

#include "app/src/json.h"
#include "engine/src/metrics.h"

namespace nuvela::commands {

// The twelve values in the order of the reply's keys.
struct MetricsSnapshot {
  float input_level_rms = 0;
  float output_level_rms = 0;
  uint64_t latency_us = 0;
  float cpu_percent = 0;
  uint64_t dropped_frames = 0;
  float estimated_latency_ms = 0;
  uint64_t output_underruns = 0;
  uint64_t input_overruns = 0;
  uint64_t latency_trims = 0;
  float drift_ppm = 0;
  uint32_t input_sample_rate = 0;
  uint32_t output_sample_rate = 0;

  // Each value loaded on its own: the pipeline writes them without a lock, so neighbouring
  // blocks may mix.
  static MetricsSnapshot of(const Metrics& metrics);
  // Keys in field order; a non-finite float is null.
  app::Json to_json() const;
};

}  // namespace nuvela::commands
