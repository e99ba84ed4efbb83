#pragma once
// The two reports that go to the service on their own: an error report when the engine fails to
// start, and a session report when processing stops after a session of at least 5 s while logged
// in. Both are built on the caller's thread and sent from a detached thread; nothing of their
// outcome reaches the user or the log.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/account/account_state.h"
#include "engine/src/metrics.h"
#include "engine/src/quality.h"

namespace nuvela::account {

inline constexpr const char* kAppVersion = "0.3.3";
inline constexpr double kMinReportedSessionSeconds = 5.0;

// The scores of the last calibration, when it was made on the session's microphone.
struct CalibrationScores {
  uint32_t hardware = 0;
  uint32_t environment = 0;
  uint32_t speech = 0;
};

// What the engine stop hands over about the session besides the metrics.
struct SessionSnapshot {
  SessionQuality quality;
  std::optional<CalibrationScores> scores;
};

// {"app_version","context":"start_engine","message","os":"linux"}
nlohmann::json error_report(const std::string& message);

// The session report's members (absent ones left out) for a session of `duration_s` seconds.
nlohmann::json call_report(const SessionStart& start, double duration_s, const MetricsValues& metrics,
                           const std::optional<std::string>& strength, const std::optional<bool>& voice_lock,
                           const std::optional<SessionSnapshot>& session);

// At engine start: records the counters read just before the start and the instant right after.
void record_session_start(AccountState& state, uint64_t dropped_frames, uint64_t output_underruns,
                          Instant started = now());

// At a failed engine start, on the caller's thread: copies the token (if any), builds the error
// report with `message` and sends it from a detached thread. Returns whether that thread started.
bool report_start_failure(const AccountState& state, const std::string& message);

// At engine stop: takes the session's start record (always), and when logged in and the session
// lasted at least 5 s, sends the session report from a detached thread. Returns whether it did.
bool send_call_report(AccountState& state, const MetricsValues& metrics, const std::optional<std::string>& strength,
                      const std::optional<bool>& voice_lock, const std::optional<SessionSnapshot>& session,
                      Instant stopped = now());

// The report threads' bodies: one request each, outcome ignored.
void post_call_report(const Service& service, const std::string& token, const std::string& body);
void post_error_report(const Service& service, const std::optional<std::string>& token, const std::string& body);

}  // namespace nuvela::account
