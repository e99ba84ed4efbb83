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

std::string level_db_text(float rms) {
  const float db = rms < 1e-10f ? -100.0f : 20.0f * std::log10(rms);
  return fmt::format("{:.0f}", db);
}

void Metrics::log_stats(Instant t) {
  std::unique_lock lock(last_log_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto whole_seconds =
      t > last_log_ ? std::chrono::duration_cast<std::chrono::seconds>(t - last_log_).count() : 0;
  if (whole_seconds < kStatsPeriodSeconds) return;

  const MetricsValues v = snapshot();
  NV_INFO("nuvela_engine::metrics", "pipeline stats",
          {"latency_ms", fmt::format("{:.1f}", float(v.estimated_latency_us) / 1000.0f)},
          {"process_us", v.latency_us},
          {"underruns", v.output_underruns},
          {"overruns", v.input_overruns},
          {"trims", v.latency_trims},
          {"drift_ppm", fmt::format("{:.0f}", v.drift_ppm)},
          {"cpu", fmt::format("{:.1f}%", v.cpu_percent)},
          {"dropped", v.dropped_frames},
          {"input_db", level_db_text(v.input_level_rms)},
          {"output_db", level_db_text(v.output_level_rms)});
  last_log_ = t;
}

Instant Metrics::last_log() const {
  std::lock_guard lock(last_log_mutex_);
  return last_log_;
}

}  // namespace nuvela
