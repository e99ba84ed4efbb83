#pragma once
// Whether a running pipeline still moves audio: the stream callbacks and the pipeline thread stamp
// it as audio flows, it keeps the first stream error, and the supervisor asks it for a problem
// once a second. All times count from the record's start instant.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/clock.h"

namespace nuvela {

class Health {
 public:
  // Longest silence of either direction before it counts as stalled.
  static constexpr uint64_t kStallLimitMs = 1500;

  explicit Health(Instant start = now()) : start_instant_(start) {}
  static std::shared_ptr<Health> create() { return std::make_shared<Health>(); }

  Instant start_instant() const { return start_instant_; }
  uint64_t elapsed_ms(Instant t = now()) const { return millis_since(start_instant_, t); }
  uint64_t elapsed_us(Instant t = now()) const { return micros_since(start_instant_, t); }

  // Clears the stored error and re-arms the stamps at now_ms; frame counts and latencies go to 0.
  void mark_alive(uint64_t now_ms);
  void mark_alive_now() { mark_alive(elapsed_ms()); }

  // Logs the text as an error and keeps it unless an earlier one is stored.
  void report_error(const std::string& text);

  // The stored error, else (with check_stall) an input or output stall, else nothing.
  std::optional<std::string> problem(uint64_t now_ms, bool check_stall) const;

  // Stamps and counts, each with a single writer while a pipeline runs (see the callers).
  std::atomic<uint64_t> last_input_ms{0};      // pipeline thread, per block taken
  std::atomic<uint64_t> last_output_ms{0};     // output callback
  std::atomic<uint64_t> last_output_us{0};     // output callback
  std::atomic<uint64_t> input_frames{0};       // input callback: frames of its latest call
  std::atomic<uint64_t> output_frames{0};      // output callback: frames of its latest call
  std::atomic<uint64_t> input_latency_us{0};   // input callback: capture latency
  std::atomic<uint64_t> output_latency_us{0};  // output callback: playback latency

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> stream_error_;
  const Instant start_instant_;
};

}  // namespace nuvela
