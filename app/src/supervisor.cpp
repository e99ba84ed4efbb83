/*
 * Watches the engine from one detached thread. Each pass reads the user's switch, asks the target
 * for the engine's problem and, once the current wait is over, tries a restart and tells the page.
 * The attempt count, problem flag and next due time carry over from pass to pass and need no lock,
 * as one thread runs all passes.
 */
#include "app/src/supervisor.h"

#include <algorithm>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/thread.h"

namespace nuvela::app::supervisor {

Json RecoveryEvent::to_json() const {
  Json j = Json::object();
  j["message"] = message;
  j["attempt"] = attempt;
  return j;
}

void emit_recovery_event(EventSink& events, std::string_view name, RecoveryEvent event) {
  events.emit(name, event.to_json());
}

// The exponent is capped before the shift, so a high count cannot shift past the type's width.
// Attempt 3 gives 8 s; attempt 5 gives 32, cut to 30 s.
std::chrono::seconds backoff_after(uint32_t attempt) {
  const uint32_t exponent = std::min<uint32_t>(attempt, 5);
  return std::chrono::seconds(std::min<uint32_t>(1u << exponent, 30));
}

SupervisedEngine::Look EngineStateTarget::look(const std::atomic<bool>& active) {
  auto wrapper = state_->lock();
  if (!active.load()) return {};  // switched off while we waited for the lock
  AudioEngine& engine = wrapper->engine;
  if (!engine.running()) return {true, std::string(kEngineStoppedText)};
  const Health& health = *engine.health();
  return {true, health.problem(health.elapsed_ms(), true)};
}

// One hold of the lock spans the check, the stop and the start, so no other holder finds the
// engine halfway through.
std::optional<Status> EngineStateTarget::restart(const std::atomic<bool>& active) {
  auto wrapper = state_->lock();
  if (!active.load()) return std::nullopt;
  AudioEngine& engine = wrapper->engine;
  engine.stop();
  Health& health = *engine.health();
  health.mark_alive(health.elapsed_ms());
  return engine.start();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Supervisor::Supervisor(SupervisedEngine& engine, const std::atomic<bool>& active, EventSink& events, Clock& clock)
    : engine_(engine), active_(active), events_(events), clock_(clock), next_attempt_(clock.now()) {}

// Leaves next_attempt_ alone, since pass() sets it when the next problem begins.
void Supervisor::reset() {
  attempts_ = 0;
  in_problem_ = false;
}

void Supervisor::pass() {
  // Switched off: the engine is the user's business; it is not even locked.
  if (!active_.load()) {
    reset();
    return;
  }
  SupervisedEngine::Look look = engine_.look(active_);
  if (!look.wanted) {
    reset();
    return;
  }
  if (!look.problem) {
    reset();  // also the silent end of a problem that cleared by itself
    return;
  }
  const std::string problem = std::move(*look.problem);
  // A new problem is due at once, so its first attempt falls in this same pass. While the flag
  // stays set, a changed problem text neither logs again nor shortens the wait.
  if (!in_problem_) {
    attempts_ = 0;
    next_attempt_ = clock_.now();
    NV_WARN(kLogTarget, "Audio stream problem: " + problem);
  }
  in_problem_ = true;
  if (clock_.now() < next_attempt_) return;  // looked up again next second

  ++attempts_;
  emit_recovery_event(events_, kRecoveringEvent, {problem, attempts_});
  std::optional<Status> started = engine_.restart(active_);

  // The user switched off before or during the attempt: their stop wins, whatever came of ours.
  if (!started || !active_.load()) {
    // The page has already heard "engine-recovering" for this attempt, but gets no closing event.
    reset();
    return;
  }
  if (started->ok()) {
    NV_INFO(kLogTarget, "Audio engine recovered", {"attempt", attempts_});
    reset();
    events_.emit(kRecoveredEvent, Json());
    return;
  }
  // Counted from the end of the attempt, so a slow restart does not use up its own wait.
  next_attempt_ = clock_.now() + backoff_after(attempts_);
  NV_WARN(kLogTarget, "Audio engine restart failed: " + started->error().message(), {"attempt", attempts_});
  // Equality keeps this to one event per problem. The message is the problem seen by this pass,
  // not the restart's error.
  if (attempts_ == kReportedAttempt) emit_recovery_event(events_, kRecoveryFailedEvent, {problem, kReportedAttempt});
}

void Supervisor::run() {
  for (;;) {
    clock_.sleep_for(std::chrono::seconds(1));
    pass();
  }
}

// The thread never ends, so active and events, held by reference, must live as long as the
// process.
Status start_supervisor(std::shared_ptr<EngineState> state, const std::atomic<bool>& active, EventSink& events) {
  auto thread = spawn_named(kThreadName, [state = std::move(state), &active, &events] {
    EngineStateTarget target(state);
    SystemClock clock;
    Supervisor(target, active, events, clock).run();
  });
  if (!thread) return thread.take_error();
  thread.value().detach();
  return {};
}

}  // namespace nuvela::app::supervisor
