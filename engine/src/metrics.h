#pragma once
// Per-pipeline levels, load, latency and counters of lost audio, fed by the input callback, the
// output callback and the pipeline thread, and read at any time by the commands. Every value is
// its own atomic cell: readers may see fields from two different blocks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/atomic_f32.h"
#include "platform/core/clock.h"

namespace nuvela {

// The twelve values of a Metrics record, each loaded on its own.
struct MetricsValues {
  float input_level_rms = 0;
  float output_level_rms = 0;
  uint64_t latency_us = 0;
  float cpu_percent = 0;
  uint64_t dropped_frames = 0;
  uint64_t estimated_latency_us = 0;
  uint64_t output_underruns = 0;
  uint64_t input_overruns = 0;
  uint64_t latency_trims = 0;
  float drift_ppm = 0;
  uint32_t input_sample_rate = 0;
  uint32_t output_sample_rate = 0;
};

class Metrics {
 public:
  // At most one "pipeline stats" line per this many whole seconds.
  static constexpr int64_t kStatsPeriodSeconds = 5;

  explicit Metrics(Instant created = now()) : last_log_(created) {}
  static std::shared_ptr<Metrics> create() { return std::make_shared<Metrics>(); }

  AtomicF32 input_level_rms;              // pipeline thread: RMS of the latest block before processing
  AtomicF32 output_level_rms;             // pipeline thread: RMS of that block after processing
  std::atomic<uint64_t> latency_us{0};    // pipeline thread: processing time of the latest block
  AtomicF32 cpu_percent;                  // pipeline thread: that time as a share of 10 ms
  std::atomic<uint64_t> dropped_frames{0};        // input callback and pipeline thread: atomic adds
  std::atomic<uint64_t> estimated_latency_us{0};  // pipeline thread: smoothed end-to-end delay
  std::atomic<uint64_t> output_underruns{0};      // output callback: atomic adds
  std::atomic<uint64_t> input_overruns{0};        // input callback and pipeline thread: atomic adds
  std::atomic<uint64_t> latency_trims{0};         // pipeline thread: the output stage's trims
  AtomicF32 drift_ppm;                             // pipeline thread: output rate correction
  std::atomic<uint32_t> input_sample_rate{0};     // engine start/stop
  std::atomic<uint32_t> output_sample_rate{0};    // engine start/stop

  MetricsValues snapshot() const;

  // Called by the pipeline thread after every block: logs "pipeline stats" once 5 whole seconds
  // have passed since the last time it was due. Never waits for its lock; one clock reading when
  // nothing is due. `t` is the current instant (passed in by tests).
  void log_stats(Instant t = now());

  // When the latest stats line was due (tests).
  Instant last_log() const;

 private:
  mutable std::mutex last_log_mutex_;
  Instant last_log_;
};

// A linear level as dB text rounded to a whole number; levels below 1e-10 read as -100.
std::string level_db_text(float rms);

}  // namespace nuvela
