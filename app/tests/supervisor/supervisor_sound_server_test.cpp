// The supervisor with the real engine on the test sound server: the microphone disappears while
// processing is on, comes back, and audio reaches the cable again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/src/supervisor.h"
#include "engine/tests/sound_streams.h"
#include "platform/audio/tests/signal_match.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::app::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimedEvents final : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
    Clock::time_point at;
  };
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload, Clock::now()});
  }
  // Hands back a copy, because the watcher thread may append and move the stored events once the
  // lock is released.
  std::optional<Event> first(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (const Event& e : events_)
      if (e.name == name) return e;
    return std::nullopt;
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Averages only from the given index on. When nothing is left after it, the result is 0, which
// avoids dividing by zero.
float rms(const std::vector<float>& v, size_t from) {
  double sum = 0;
  for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
  return v.size() > from ? float(std::sqrt(sum / double(v.size() - from))) : 0.0f;
}

class SupervisorOnSoundServer : public nuvela::testing::SoundServerTest {};

TEST_F(SupervisorOnSoundServer, AnUnpluggedMicrophoneIsRecoveredOnceItReturns) {
  // Kept in a variable because the same module is loaded twice: the second load must bring back a
  // source with the same name and description for the configured input to match again.
  const std::string source_args =
      "module-remap-source master=RecoveringFeed.monitor source_name=RecoveringMic "
      "source_properties=device.description=Recovering";
  nuvela::testing::LoadedModule sink(
      "module-null-sink sink_name=RecoveringFeed rate=48000 channels=1 format=float32le "
      "sink_properties=device.description=RecoveringFeed");
  ASSERT_TRUE(sink.ok()) << sink.index();
  // Held by pointer so that it can be unloaded and replaced in mid-test, while the sink feeding it
  // stays loaded throughout.
  auto source = std::make_unique<nuvela::testing::LoadedModule>(source_args);
  ASSERT_TRUE(source->ok()) << source->index();

  // Processing off: the microphone's signal reaches the cable unchanged.
  auto state = std::make_shared<EngineState>(EngineConfig{.input_device = "Recovering", .enabled = false});
  ASSERT_TRUE(state->lock()->engine.start().ok());
  std::atomic<bool> active{true};

  std::optional<audio::Device> feed_device = test::find_device("RecoveringFeed");
  std::optional<audio::Device> cable = test::find_device("CABLE Output");
  ASSERT_TRUE(feed_device && cable);
  // The signal has to outlast the test. The waits below add up to at most about 0.5 + 5 + 1.2 + 20
  // + 5 = 31.7 seconds, well inside the 60 generated here.
  test::Feed feed(*feed_device, nuvela::testing::known_signal(60 * test::kRate, 0.3f), 0);
  ASSERT_TRUE(feed.play());

  TimedEvents events;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    EngineStateTarget target(state);
    SystemClock clock;
    Supervisor supervisor(target, active, events, clock);
    // The flag is read once a round, so the join at the end can take a second plus whatever the
    // current pass needs.
    while (!stop.load()) {
      clock.sleep_for(1s);
      supervisor.pass();
    }
  });

  std::this_thread::sleep_for(500ms);
  const auto unplugged = Clock::now();
  source->unload();
  ASSERT_TRUE(eventually([&] { return events.first(kRecoveringEvent).has_value(); }, 5s));
  const TimedEvents::Event recovering = *events.first(kRecoveringEvent);
  EXPECT_EQ(recovering.payload.dump(), R"({"message":"Micro débranché ou indisponible.","attempt":1})");
  std::printf("unplugged -> engine-recovering: %.2f s\n", std::chrono::duration<double>(recovering.at - unplugged).count());

  // Back after the first attempt has failed.
  std::this_thread::sleep_for(1200ms);
  // Checked before the module is loaded again, so a recovery seen further down can only follow the
  // microphone's return.
  EXPECT_FALSE(events.first(kRecoveredEvent).has_value());
  const auto plugged = Clock::now();
  source = std::make_unique<nuvela::testing::LoadedModule>(source_args);
  ASSERT_TRUE(source->ok());
  ASSERT_TRUE(eventually([&] { return events.first(kRecoveredEvent).has_value(); }, 20s));
  const double gap = std::chrono::duration<double>(events.first(kRecoveredEvent)->at - plugged).count();
  std::printf("microphone back -> engine-recovered: %.2f s\n", gap);
  // Ends up as the number in the last recovering event, the attempt that succeeded. The one before
  // it was the last to fail, so its wait is backoff_after(attempts - 1): success on attempt 2
  // allows 2 + 1.5 = 3.5 seconds.
  uint32_t attempts = 0;
  for (const auto& e : events.all())
    if (e.name == kRecoveringEvent) attempts = e.payload["attempt"].get<uint32_t>();
  // Within the wait that followed the last failed attempt, plus the one-second look.
  EXPECT_LE(gap, double(backoff_after(attempts - 1).count()) + 1.5) << "attempts " << attempts;
  EXPECT_TRUE(events.first(kRecoveredEvent)->payload.is_null());
  // The failure report comes with a failed third attempt, so the engine must be back by then at
  // the latest.
  EXPECT_FALSE(events.first(kRecoveryFailedEvent).has_value());

  // Audio flows to the cable again.
  test::Recorder recorder(*cable);
  ASSERT_TRUE(recorder.play());
  // More than kRate samples are needed because the level check skips the first kRate / 2, which
  // leaves at least as many again to measure.
  ASSERT_TRUE(eventually([&] { return recorder.size() > test::kRate; }, 5s));
  recorder.stop();
  EXPECT_GT(rms(recorder.samples(), test::kRate / 2), 0.05f);
  EXPECT_TRUE(state->lock()->engine.running());

  // The watcher is joined before the engine is stopped. The other way round, a pass could find a
  // stopped engine with the switch still on, take it for a new problem and start it again.
  stop.store(true);
  watcher.join();
  active.store(false);
  feed.stop();
  state->lock()->engine.stop();
}

}  // namespace
}  // namespace nuvela::app::supervisor
