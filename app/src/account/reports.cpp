/*
 * Builds the JSON reports and posts them from detached threads. The counters in the metrics are
 * running totals, so record_session_start must store their values at the start for
 * send_call_report to subtract at the stop. The JSON text is finished before a thread starts, and
 * the thread owns copies of the service, token and text, so it does not depend on the AccountState
 * staying alive.
 */
#include "app/src/account/reports.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>

namespace nuvela::account {
namespace {

// Single-precision rounding as the report wants it: limit, divide by the step, round halves away
// from zero, multiply back; the float result is then widened unchanged. Non-finite: absent.
std::optional<double> stepped(float value, float step) {
  // With value 12.34 and step 0.1 the quotient 123.4 rounds to 123, giving 12.3 as a float;
  // widened to double it reads about 12.3000002.
  float r = std::round(value / step) * step;
  if (!std::isfinite(r)) return std::nullopt;
  return double(r);
}

std::optional<double> whole(float value) {
  float r = std::round(value);
  if (!std::isfinite(r)) return std::nullopt;
  return double(r);
}

// NaN passes through so that the rounding helpers then drop the member. An infinity is pulled to
// the limit instead and does get reported, for example as 1000 for cpu_pct.
float limited(float value, float lo, float hi) {
  if (std::isnan(value)) return value;
  return std::min(std::max(value, lo), hi);
}

void put(nlohmann::json& report, const char* key, std::optional<double> value) {
  if (value) report[key] = *value;
}

// The result tells only whether the thread started, not whether the report arrived. The inner
// catch is needed because an exception leaving a thread's function ends the whole program; the
// outer one handles a failure to create the thread.
bool start_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // Nobody waits for a report: whatever went wrong ends here, silently.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // no thread for it: the report is dropped
  }
}

}  // namespace

nlohmann::json error_report(const std::string& message) {
  return {{"app_version", kAppVersion}, {"os", "linux"}, {"context", "start_engine"}, {"message", message}};
}

nlohmann::json call_report(const SessionStart& start, double duration_s, const MetricsValues& metrics,
                           const std::optional<std::string>& strength, const std::optional<bool>& voice_lock,
                           const std::optional<SessionSnapshot>& session) {
  // The counters are unsigned, so a total below the starting value must give 0 instead of wrapping
  // to a huge number. A start of 1200 and a total of 1500 give 300.
  uint64_t dropped =
      metrics.dropped_frames > start.dropped_frames_at_start ? metrics.dropped_frames - start.dropped_frames_at_start : 0;
  // Drops are weighed against 100 per second of session: 300 in 60 s is 300 / 6000, so quality is
  // 95. The floor of 1.0 prevents a division by zero for an empty session, and the clamp turns
  // 9000 drops in 60 s, which would be -50, into 0.
  double quality = 100.0 * (1.0 - double(dropped) / std::max(duration_s * 100.0, 1.0));
  quality = std::clamp(quality, 0.0, 100.0);

  nlohmann::json r = nlohmann::json::object();
  r["duration_s"] = duration_s;
  r["avg_latency_ms"] = metrics.latency_us;  // the microsecond figure, unchanged
  r["dropped_frames"] = dropped;
  r["quality"] = quality;
  // These two members are present as null when unknown, unlike the optional measurements below,
  // which are left out.
  r["strength"] = strength ? nlohmann::json(*strength) : nlohmann::json(nullptr);
  r["voice_lock"] = voice_lock ? nlohmann::json(*voice_lock) : nlohmann::json(nullptr);
  r["app_version"] = kAppVersion;
  // Without a snapshot, drift and underruns are left out too, although they come from `metrics`.
  if (!session) return r;

  const SessionQuality& q = session->quality;
  if (q.noise_p50_db) put(r, "noise_p50_db", whole(*q.noise_p50_db));
  if (q.noise_p95_db) put(r, "noise_p95_db", whole(*q.noise_p95_db));
  if (q.snr_in_db) put(r, "snr_in_db", stepped(*q.snr_in_db, 0.1f));
  if (q.snr_out_db) put(r, "snr_out_db", stepped(*q.snr_out_db, 0.1f));
  if (q.speech_ratio) put(r, "speech_ratio", stepped(*q.speech_ratio, 0.001f));
  if (q.clip_ratio) put(r, "clip_ratio", stepped(*q.clip_ratio, 0.0001f));
  if (q.cpu_pct) put(r, "cpu_pct", stepped(limited(*q.cpu_pct, 0.0f, 1000.0f), 0.1f));
  put(r, "drift_ppm", whole(limited(metrics.drift_ppm, -10000.0f, 10000.0f)));
  // Guarded against wrapping like the dropped frames; uint64_t(0) gives both branches the same
  // type.
  r["underruns"] = metrics.output_underruns > start.underruns_at_start
                       ? metrics.output_underruns - start.underruns_at_start
                       : uint64_t(0);
  if (!q.mic_transport.empty()) r["mic_transport"] = q.mic_transport;
  if (q.mic_rate != 0) r["mic_rate"] = q.mic_rate;
  if (session->scores) {
    // Only an upper cap is needed, since the scores are unsigned.
    r["calib_hw"] = std::min<uint32_t>(session->scores->hardware, 100);
    r["calib_env"] = std::min<uint32_t>(session->scores->environment, 100);
    r["calib_speech"] = std::min<uint32_t>(session->scores->speech, 100);
  }
  return r;
}

void record_session_start(AccountState& state, uint64_t dropped_frames, uint64_t output_underruns, Instant started) {
  state.set_session_start(SessionStart{dropped_frames, output_underruns, started});
}

bool report_start_failure(const AccountState& state, const std::string& message) {
  // Being logged out does not stop this report: with no token it goes out without an Authorization
  // header.
  auto token = state.token();
  std::string body = json_text(error_report(message));
  return start_detached([service = state.service(), token = std::move(token), body = std::move(body)] {
    post_error_report(service, token, body);
  });
}

bool send_call_report(AccountState& state, const MetricsValues& metrics, const std::optional<std::string>& strength,
                      const std::optional<bool>& voice_lock, const std::optional<SessionSnapshot>& session,
                      Instant stopped) {
  // Taken before the other checks, so a session that is too short or logged out still uses up its
  // record and a later stop cannot pair with it. A second stop without a new start finds none and
  // returns false.
  auto start = state.take_session_start();
  if (!start) return false;
  auto token = state.token();
  if (!token) return false;
  double duration_s = seconds_between(start->started, stopped);
  // A session of exactly 5 s is reported; one of 4.9 s is not.
  if (duration_s < kMinReportedSessionSeconds) return false;
  std::string body = json_text(call_report(*start, duration_s, metrics, strength, voice_lock, session));
  return start_detached([service = state.service(), token = std::move(*token), body = std::move(body)] {
    post_call_report(service, token, body);
  });
}

void post_call_report(const Service& service, const std::string& token, const std::string& body) {
  (void)service.call("POST", "/api/calls", token, body);
}

void post_error_report(const Service& service, const std::optional<std::string>& token, const std::string& body) {
  (void)service.call("POST", "/api/errors", token, body);
}

}  // namespace nuvela::account
