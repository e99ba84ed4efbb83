/*
 * Reports a pipeline problem in a fixed order of precedence: a stored stream error, which stays
 * until mark_alive() clears it, then an input stall, then an output stall.
 */
#include "engine/src/health.h"

#include "platform/core/log.h"

namespace nuvela {

namespace {
constexpr const char* kTarget = "nuvela_engine::health";

// Elapsed time from a stamp; a stamp written a moment after `now_ms` was taken counts as fresh.
uint64_t age(uint64_t now_ms, uint64_t stamp) { return now_ms > stamp ? now_ms - stamp : 0; }
}  // namespace

void Health::mark_alive(uint64_t now_ms) {
  {
    std::lock_guard lock(error_mutex_);
    stream_error_.reset();
  }
  // Without fresh stamps, a pipeline marked alive at 5000 ms with stamps still at 0 would at once
  // count as stalled.
  last_input_ms.store(now_ms);
  last_output_ms.store(now_ms);
  last_output_us.store(now_ms * 1000);
  input_frames.store(0);
  output_frames.store(0);
  input_latency_us.store(0);
  output_latency_us.store(0);
}

void Health::report_error(const std::string& text) {
  NV_ERROR(kTarget, text);
  std::lock_guard lock(error_mutex_);
  if (!stream_error_) stream_error_ = text;
}

std::optional<std::string> Health::problem(uint64_t now_ms, bool check_stall) const {
  {
    std::lock_guard lock(error_mutex_);
    if (stream_error_) return stream_error_;
  }
  if (!check_stall) return std::nullopt;
  // Exactly 1500 ms still passes and 1501 does not. age() returns 0 for a stamp newer than now_ms,
  // where the unsigned subtraction would wrap to a huge value.
  if (age(now_ms, last_input_ms.load()) > kStallLimitMs)
    return "Le micro ne transmet plus de son (mise en veille ou périphérique déconnecté).";
  if (age(now_ms, last_output_ms.load()) > kStallLimitMs)
    return "La sortie audio ne répond plus (mise en veille ou périphérique déconnecté).";
  return std::nullopt;
}

}  // namespace nuvela
