/*
 * Turns a pipeline's live atomic cells into plain values and, at intervals, into one log line.
 * log_stats() first checks the age of last_log_ under its mutex, then takes a single snapshot()
 * and formats the line from that copy, with levels converted to dB.
 */
#include "engine/src/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "platform/core/log.h"

namespace nuvela {

MetricsValues Metrics::snapshot() const {
  MetricsValues v;
  v.input_level_rms = input_level_rms.load();
  v.output_level_rms = output_level_rms.load();
  v.latency_us = latency_us.load();
  v.cpu_percent = cpu_percent.load();
  v.dropped_frames = dropped_frames.load();
  v.estimated_latency_us = estimated_latency_us.load();
  v.output_underruns = output_underruns.load();
  v.input_overruns = input_overruns.load();
  v.latency_trims = latency_trims.load();
  v.drift_ppm = drift_ppm.load();
  v.input_sample_rate = input_sample_rate.load();
  v.output_sample_rate = output_sample_rate.load();
  return v;
}

// The floor keeps log10 away from zero, where it would give minus infinity. An rms of 0.5 gives
// about -6.02 and reads "-6".
std::string level_db_text(float rms) {
  const float db = rms < 1e-10f ? -100.0f : 20.0f * std::log10(rms);
  return fmt::format("{:.0f}", db);
}

void Metrics::log_stats(Instant t) {
  // If last_log() holds the mutex, this call gives up; last_log_ is unchanged, so a later block
  // logs the line instead.
  std::unique_lock lock(last_log_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Truncates to whole seconds: 4.9 s counts as 4 and is not yet due. An instant before last_log_
  // counts as 0.
  const auto whole_seconds =
      t > last_log_ ? std::chrono::duration_cast<std::chrono::seconds>(t - last_log_).count() : 0;
  if (whole_seconds < kStatsPeriodSeconds) return;

  const MetricsValues v = snapshot();
  // Called on the pipeline thread: the line is queued, never written under the log's lock.
  const auto level_db = [](float rms) { return rms < 1e-10f ? -100.0f : 20.0f * std::log10(rms); };
  NV_RT_LOG(Info, "nuvela_engine::metrics", "pipeline stats",
            .fixed("latency_ms", "{:.1f}", float(v.estimated_latency_us) / 1000.0f)
            .field("process_us", v.latency_us)
            .field("underruns", v.output_underruns)
            .field("overruns", v.input_overruns)
            .field("trims", v.latency_trims)
            .fixed("drift_ppm", "{:.0f}", v.drift_ppm)
            .fixed("cpu", "{:.1f}%", v.cpu_percent)
            .field("dropped", v.dropped_frames)
            .fixed("input_db", "{:.0f}", level_db(v.input_level_rms))
            .fixed("output_db", "{:.0f}", level_db(v.output_level_rms)));
  // Counts the next period from this call, not from the missed due time, so a long gap yields one
  // line rather than a burst.
  last_log_ = t;
}

Instant Metrics::last_log() const {
  std::lock_guard lock(last_log_mutex_);
  return last_log_;
}

}  // namespace nuvela
