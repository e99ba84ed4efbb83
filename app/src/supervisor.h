#pragma once
// The engine supervisor: while the user has noise reduction switched on, it looks at the send
// pipeline once a second and restarts a failed, stalled or stopped engine with growing waits
// (2, 4, 8, 16, then 30 s), telling the page through "engine-recovering", "engine-recovered" and,
// once per problem after the third failed attempt, "engine-recovery-failed".
//
// A switch-off always wins: the supervisor reads the user's switch before it takes the engine
// lock and again while holding it, and it never stops or starts the engine once the switch is
// off (the stop command stops it itself).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/app_handle.h"
#include "app/src/json.h"
#include "app/src/managed_state.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace nuvela::app::supervisor {

inline constexpr const char* kLogTarget = "nuvela::supervisor";
inline constexpr const char* kThreadName = "nuvela-supervisor";
inline constexpr std::string_view kRecoveringEvent = "engine-recovering";
inline constexpr std::string_view kRecoveredEvent = "engine-recovered";
inline constexpr std::string_view kRecoveryFailedEvent = "engine-recovery-failed";
// The problem when the engine is found not running while the user wants it on.
inline constexpr std::string_view kEngineStoppedText = "Micro ou micro virtuel indisponible.";
// The failed attempt after which the page hears that recovery keeps failing.
inline constexpr uint32_t kReportedAttempt = 3;

// The payload of "engine-recovering" and "engine-recovery-failed".
struct RecoveryEvent {
  std::string message;
  uint32_t attempt = 0;
  // {"message": ..., "attempt": ...}, in this order.
  Json to_json() const;
};

// Sends a recovery event to the page.
void emit_recovery_event(EventSink& events, std::string_view name, RecoveryEvent event);

// The wait after failed attempt n: min(2^min(n, 5), 30) seconds.
std::chrono::seconds backoff_after(uint32_t attempt);

// What the supervisor does to the engine. Each call takes the engine lock for its whole length
// and first checks `active` under it.
class SupervisedEngine {
 public:
  virtual ~SupervisedEngine() = default;
  struct Look {
    bool wanted = false;                 // `active` was still set under the lock
    std::optional<std::string> problem;  // the engine's problem, when wanted
  };
  // The health problem of the running engine (stall checks on), or kEngineStoppedText when it
  // does not run.
  virtual Look look(const std::atomic<bool>& active) = 0;
  // Stop, mark alive, start; the outcome of the start. Nothing is done (nullopt) when `active` is
  // clear under the lock.
  virtual std::optional<Status> restart(const std::atomic<bool>& active) = 0;
};

// The program's engine behind its managed lock.
class EngineStateTarget final : public SupervisedEngine {
 public:
  explicit EngineStateTarget(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
  Look look(const std::atomic<bool>& active) override;
  std::optional<Status> restart(const std::atomic<bool>& active) override;

 private:
  std::shared_ptr<EngineState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() override { return nuvela::now(); }
  void sleep_for(std::chrono::milliseconds duration) override;
};

// The supervisor's own state and one pass of its loop.
class Supervisor {
 public:
  Supervisor(SupervisedEngine& engine, const std::atomic<bool>& active, EventSink& events, Clock& clock);

  // One look after the second's sleep: watch, attempt a restart when due, report.
  void pass();
  // The endless loop: sleep one second, then a pass.
  [[noreturn]] void run();

  uint32_t attempts() const { return attempts_; }
  bool in_problem() const { return in_problem_; }

 private:
  void reset();

  SupervisedEngine& engine_;
  const std::atomic<bool>& active_;
  EventSink& events_;
  Clock& clock_;
  uint32_t attempts_ = 0;
  bool in_problem_ = false;
  Instant next_attempt_;
};

// Starts the detached thread "nuvela-supervisor" watching the program's engine, with `active`
// as the user's switch. Fails with the system's reason when the thread cannot be created.
Status start_supervisor(std::shared_ptr<EngineState> state, const std::atomic<bool>& active, EventSink& events);

}  // namespace nuvela::app::supervisor
