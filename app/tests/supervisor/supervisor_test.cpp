// The supervisor's scenarios on a scripted engine with a clock of our own: attempt times, the
// three events and their payloads, one failure report per problem, resets, and the user's
// switch-off winning over a restart.
#include "app/src/supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/log.h"

namespace nuvela::app::supervisor {
namespace {

constexpr const char* kUnplugged = "Micro débranché ou indisponible.";

// Time moves only when something sleeps on this clock, so a hundred seconds of retries run at once
// and event times can be compared exactly.
class FakeClock final : public Clock {
 public:
  Instant now() override { return t; }
  void sleep_for(std::chrono::milliseconds d) override { t += d; }
  int second() const { return int(std::chrono::duration_cast<std::chrono::seconds>(t - start).count()); }
  // Must stay declared ahead of t, which is initialised from it.
  const Instant start = nuvela::now();
  Instant t = start;
};

// An engine that runs, takes a stream fault when told, and starts again only while its device is
// there. Counts every time the engine lock would be taken.
class FakeEngine final : public SupervisedEngine {
 public:
  explicit FakeEngine(FakeClock& clock) : clock_(clock) {}

  // A stopped engine reports the stopped text and hides any stored fault. That is why a failed
  // first attempt with the unplugged message is followed by attempts carrying kStopped.
  Look look(const std::atomic<bool>& active) override {
    ++locks;
    if (!active.load()) return {};
    if (!running) return {true, std::string(kEngineStoppedText)};
    return {true, fault};
  }
  std::optional<Status> restart(const std::atomic<bool>& active) override {
    ++locks;
    // The hook is emptied before it is called, so it fires once. It runs ahead of the switch
    // check, so a hook that switches off makes this return nullopt without counting a restart.
    if (before_lock) std::exchange(before_lock, nullptr)();
    if (!active.load()) return std::nullopt;
    ++restarts;
    fault.reset();  // stop and mark alive clear the stored error
    running = device_present(clock_.second());
    // Runs after the start result is stored, so a hook that stops the engine overrides a
    // successful start and the attempt is reported as failed.
    if (while_locked) std::exchange(while_locked, nullptr)();
    if (!running) return Status(Error("Failed to start input stream"));
    return Status();
  }

  bool running = true;
  std::optional<std::string> fault;
  std::function<bool(int second)> device_present = [](int) { return true; };
  std::function<void()> before_lock;   // the user, just before the attempt takes the lock
  std::function<void()> while_locked;  // the user, while the attempt holds the lock
  int locks = 0;
  int restarts = 0;

 private:
  FakeClock& clock_;
};

class TimedSink final : public EventSink {
 public:
  explicit TimedSink(FakeClock& clock) : clock_(clock) {}
  void emit(std::string_view event, const Json& payload) override {
    // One line per event, such as "15 engine-recovered null": the fake second, the name, then the
    // payload, where an empty one prints as null.
    lines.push_back(std::to_string(clock_.second()) + " " + std::string(event) + " " + payload.dump());
  }
  std::vector<std::string> lines;

 private:
  FakeClock& clock_;
};

std::string recovering(int second, const std::string& message, int attempt) {
  return std::to_string(second) + " engine-recovering " +
         RecoveryEvent{message, uint32_t(attempt)}.to_json().dump();
}
// The attempt is fixed at 3, since the failure report is expected once, right after the third
// attempt fails.
std::string failed(int second, const std::string& message) {
  return std::to_string(second) + " engine-recovery-failed " + RecoveryEvent{message, 3}.to_json().dump();
}
std::string recovered(int second) { return std::to_string(second) + " engine-recovered null"; }

const std::string kStopped(kEngineStoppedText);

// A supervisor over the fake engine with a clock of its own, switched on, and the log lines
// (uncoloured) written until stop_log().
struct Rig {
  // The subscriber is global and captures this object, so it has to be detached before the log
  // lines are destroyed. The destructor does that even when a test returns early.
  Rig() {
    log::Subscriber subscriber;
    subscriber.color = false;
    subscriber.write = [this](std::string_view line) { log_lines.emplace_back(line); };
    log::replace_for_tests(std::move(subscriber));
  }
  ~Rig() { stop_log(); }
  void stop_log() { log::replace_for_tests(std::nullopt); }

  std::vector<std::string> log_lines;
  FakeClock clock;
  // Declaration order matters from here: the engine and the sink keep a reference to the clock
  // above, and the supervisor takes all of them.
  FakeEngine engine{clock};
  TimedSink sink{clock};
  std::atomic<bool> active{true};
  Supervisor supervisor{engine, active, sink, clock};
};

struct Scenario {
  const char* name;
  int seconds;
  // Runs before the pass of each second (1-based): faults, device presence, the user's switch.
  std::function<void(int second, FakeEngine& engine, std::atomic<bool>& active)> script;
  std::vector<std::string> events;
  // Counts problems, not attempts: seven attempts at one lasting fault still give one warning.
  int problem_warnings;
  int restarts;
};

// GoogleTest finds this by argument lookup and prints the scenario's name in place of its raw
// bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SupervisorScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(SupervisorScenario, Runs) {
  const Scenario& s = GetParam();
  Rig rig;
  for (int second = 1; second <= s.seconds; ++second) {
    rig.clock.sleep_for(std::chrono::seconds(1));
    s.script(second, rig.engine, rig.active);
    const int locks_before = rig.engine.locks;
    // Read after the script, so it is the switch as the pass will find it. A pass that begins
    // switched off must not take the engine lock, which would show as a higher count.
    const bool was_active = rig.active.load();
    rig.supervisor.pass();
    if (!was_active) {
      EXPECT_EQ(rig.engine.locks, locks_before) << "locked while switched off, second " << second;
    }
  }
  rig.stop_log();

  EXPECT_EQ(rig.sink.lines, s.events);
  EXPECT_EQ(rig.engine.restarts, s.restarts);
  int warnings = 0;
  // Adds one for each line that contains the text, as the comparison yields 0 or 1.
  for (const auto& l : rig.log_lines) warnings += l.find("Audio stream problem: ") != std::string::npos;
  EXPECT_EQ(warnings, s.problem_warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupervisorScenario,
    ::testing::Values(
        Scenario{"unplugged_for_good", 100,
                 [](int t, FakeEngine& e, std::atomic<bool>&) {
                   // Set once only, as the first restart clears it. Attempts then come at 1, 3, 7,
                   // 15, 31, 61 and 91, after waits of 2, 4, 8, 16, 30 and 30 seconds; the next
                   // would be at 121, past the end, which gives 7 restarts.
                   if (t == 1) e.fault = kUnplugged;
                   e.device_present = [](int) { return false; };
                 },
                 {recovering(1, kUnplugged, 1), recovering(3, kStopped, 2), recovering(7, kStopped, 3),
                  failed(7, kStopped), recovering(15, kStopped, 4), recovering(31, kStopped, 5),
                  recovering(61, kStopped, 6), recovering(91, kStopped, 7)},
                 1, 7},
        Scenario{"back_at_attempt_four_then_a_new_problem", 30,
                 [](int t, FakeEngine& e, std::atomic<bool>&) {
                   // The fault at second 20 meets a device that is present, so one attempt is
                   // enough. It is numbered 1 again because the recovery at 15 reset the count: 4
                   // + 1 = 5 restarts and two warnings.
                   if (t == 1 || t == 20) e.fault = kUnplugged;
                   e.device_present = [](int now) { return now >= 15; };
                 },
                 {recovering(1, kUnplugged, 1), recovering(3, kStopped, 2), recovering(7, kStopped, 3),
                  failed(7, kStopped), recovering(15, kStopped, 4), recovered(15), recovering(20, kUnplugged, 1),
                  recovered(20)},
                 2, 5},
        Scenario{"problem_clears_before_the_next_attempt", 12,
                 [](int t, FakeEngine& e, std::atomic<bool>&) {
                   e.device_present = [](int now) { return now >= 2; };
                   if (t == 1) e.fault = "La sortie audio ne répond plus (mise en veille ou périphérique déconnecté).";
                   // The second attempt is not due until 3, so the pass at 2 finds a healthy
                   // engine and closes the problem without a recovered event. The stop at 10
                   // therefore starts again from attempt 1.
                   if (t == 2) e.running = true;  // the user switched off and on again
                   if (t == 10) e.running = false;
                 },
                 {recovering(1, "La sortie audio ne répond plus (mise en veille ou périphérique déconnecté).", 1),
                  recovering(10, kStopped, 1), recovered(10)},
                 2, 2},
        Scenario{"switched_off_during_an_attempt", 8,
                 [](int t, FakeEngine& e, std::atomic<bool>& active) {
                   // The attempt at second 1 fails with the switch already off, so neither a retry
                   // nor a failure report follows. Seconds 2 to 4 pass without a lock, and second
                   // 5 opens a new problem at attempt 1.
                   if (t == 1) {
                     e.fault = kUnplugged;
                     e.device_present = [](int) { return false; };
                     // The stop command clears the switch while the attempt holds the lock.
                     e.while_locked = [&e, &active] {
                       active.store(false);
                       e.running = false;  // the stop command's own stop, once it has the lock
                     };
                   }
                   if (t == 5) {
                     active.store(true);  // on again: the engine is found stopped, a new problem
                     e.device_present = [](int) { return true; };
                   }
                 },
                 {recovering(1, kUnplugged, 1), recovering(5, kStopped, 1), recovered(5)},
                 2, 2},
        Scenario{"switched_off_between_look_and_attempt", 3,
                 [](int t, FakeEngine& e, std::atomic<bool>& active) {
                   if (t == 1) {
                     e.fault = kUnplugged;
                     // The recovering event is sent before the restart is tried, so it appears
                     // although the restart then declines. Hence one event and one warning, but no
                     // restarts.
                     e.before_lock = [&active] { active.store(false); };
                   }
                 },
                 {recovering(1, kUnplugged, 1)}, 1, 0},
        Scenario{"switched_off_never_looks", 5,
                 [](int, FakeEngine& e, std::atomic<bool>& active) {
                   // Faulty and stopped at once, yet nothing may be logged, sent or locked while
                   // the switch is off.
                   active.store(false);
                   e.running = false;
                   e.fault = kUnplugged;
                 },
                 {}, 0, 0}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(Supervisor, BackoffDoublesToThirtySeconds) {
  // Doubling would give 32 at index 5, which the limit cuts to 30.
  const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(backoff_after(n).count(), expected[n]) << n;
  // A huge count must still give the limit, so the doubling may not overflow on the way there.
  EXPECT_EQ(backoff_after(4'000'000'000u).count(), 30);
}

TEST(Supervisor, RecoveryEventKeepsMessageThenAttempt) {
  const RecoveryEvent event{kUnplugged, 2};
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(event.to_json().dump(), R"({"message":"Micro débranché ou indisponible.","attempt":2})");
  // size() counts bytes, so any edit to the text that changes its length in UTF-8 shows up here.
  EXPECT_EQ(kEngineStoppedText.size(), 36u);
}

TEST(Supervisor, LogsRestartFailureAndRecoveryWithTheAttempt) {
  Rig rig;
  rig.engine.fault = kUnplugged;
  // Attempt 1 at second 1 fails, second 2 falls inside the two-second wait and logs nothing, and
  // attempt 2 at second 3 succeeds. That makes exactly three lines: the problem, the failed
  // restart and the recovery.
  rig.engine.device_present = [](int now) { return now >= 3; };
  for (int t = 1; t <= 3; ++t) {
    rig.clock.sleep_for(std::chrono::seconds(1));
    rig.supervisor.pass();
  }
  rig.stop_log();
  const std::vector<std::string>& lines = rig.log_lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARN nuvela::supervisor: Audio stream problem: Micro débranché ou indisponible."), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Audio engine restart failed: Failed to start input stream"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("attempt=1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("INFO nuvela::supervisor: Audio engine recovered"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("attempt=2"), std::string::npos) << lines[2];
  // Recovery clears both the count and the problem state, so the next fault starts from attempt 1.
  EXPECT_EQ(rig.supervisor.attempts(), 0u);
  EXPECT_FALSE(rig.supervisor.in_problem());
}

}  // namespace
}  // namespace nuvela::app::supervisor
