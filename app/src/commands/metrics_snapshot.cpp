/*
 * Copies the pipeline's metrics into plain fields and then writes those as the reply's JSON. Only
 * the copying step touches the live metrics, so building the JSON needs no access to the engine.
 */
#include "app/src/commands/metrics_snapshot.h"

namespace nuvela::commands {

// The estimate changes unit on the way: 12500 microseconds become 12.5 ms, while latency_us stays
// in microseconds.
MetricsSnapshot MetricsSnapshot::of(const Metrics& metrics) {
  const MetricsValues v = metrics.snapshot();
  MetricsSnapshot s;
  s.input_level_rms = v.input_level_rms;
  s.output_level_rms = v.output_level_rms;
  s.latency_us = v.latency_us;
  s.cpu_percent = v.cpu_percent;
  s.dropped_frames = v.dropped_frames;
  // Kept in microseconds; the reply is in milliseconds, computed in 32 bits.
  s.estimated_latency_ms = float(v.estimated_latency_us) / 1000.0f;
  s.output_underruns = v.output_underruns;
  s.input_overruns = v.input_overruns;
  s.latency_trims = v.latency_trims;
  s.drift_ppm = v.drift_ppm;
  s.input_sample_rate = v.input_sample_rate;
  s.output_sample_rate = v.output_sample_rate;
  return s;
}

// Float fields go through app::f32 and integers are assigned directly; a new float field needs the
// same wrapper to keep the rule for non-finite values.
app::Json MetricsSnapshot::to_json() const {
  app::Json j = app::Json::object();
  j["input_level_rms"] = app::f32(input_level_rms);
  j["output_level_rms"] = app::f32(output_level_rms);
  j["latency_us"] = latency_us;
  j["cpu_percent"] = app::f32(cpu_percent);
  j["dropped_frames"] = dropped_frames;
  j["estimated_latency_ms"] = app::f32(estimated_latency_ms);
  j["output_underruns"] = output_underruns;
  j["input_overruns"] = input_overruns;
  j["latency_trims"] = latency_trims;
  j["drift_ppm"] = app::f32(drift_ppm);
  j["input_sample_rate"] = input_sample_rate;
  j["output_sample_rate"] = output_sample_rate;
  return j;
}

}  // namespace nuvela::commands
