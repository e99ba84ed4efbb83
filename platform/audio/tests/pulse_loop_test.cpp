// The event loop behind each sound-server connection, driven through the interface the client
// library uses, without a server.
#include "platform/audio/pulse_loop.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace nuvela::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns a running loop and the function table through which the client library would use it. Tests
// touch events only with the loop's lock held.
struct Fixture {
  std::unique_ptr<PulseLoop> loop;
  pa_mainloop_api* api = nullptr;
  Fixture() {
    auto l = PulseLoop::start("nv-loop-test", false);
    EXPECT_TRUE(l.ok());
    loop = std::move(l.value());
    api = loop->api();
  }
  // Called and returns with the lock held; the loop runs meanwhile.
  template <typename Pred>
  bool wait_until(Pred done, std::chrono::milliseconds limit = 2000ms) {
    // The condition is tested with the lock held, and the lock is given up for 1 ms between tests
    // so the loop can dispatch. On a timeout the lock is still held.
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      loop->unlock();
      std::this_thread::sleep_for(1ms);
      loop->lock();
    }
    return true;
  }
};

// Timers take an absolute wall-clock time. Microseconds carry into seconds: 990,000 plus 30 ms is
// 1,020,000, so one second more and 20,000 left. The delay must not be negative.
timeval wall_clock_in(std::chrono::microseconds d) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const int64_t us = int64_t(now.tv_usec) + d.count();
  return timeval{now.tv_sec + us / 1'000'000, suseconds_t(us % 1'000'000)};
}

struct Counts {
  std::atomic<int> fired{0};
  std::atomic<int> destroyed{0};
  Clock::time_point last{};
};

TEST(PulseLoopTest, TimersFireAtTheirTimeOnceEachAndFreedOnesNever) {
  Fixture f;
  Counts due, freed;
  auto on_time = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
    auto* c = static_cast<Counts*>(u);
    // Stored before the count goes up, so a test that has seen the new count also sees its time.
    c->last = Clock::now();
    ++c->fired;
  };
  auto on_destroy = [](pa_mainloop_api*, pa_time_event*, void* u) { ++static_cast<Counts*>(u)->destroyed; };

  f.loop->lock();
  const auto start = Clock::now();
  timeval in_30ms = wall_clock_in(30ms), in_10ms = wall_clock_in(10ms);
  pa_time_event* t = f.api->time_new(f.api, &in_30ms, on_time, &due);
  pa_time_event* gone = f.api->time_new(f.api, &in_10ms, on_time, &freed);
  f.api->time_set_destroy(gone, on_destroy);
  // Due at 10 ms, this timer would have fired before the 30 ms one the test waits for.
  f.api->time_free(gone);
  ASSERT_TRUE(f.wait_until([&] { return due.fired == 1; }));
  // The 1 ms of slack allows for the timer being set on the wall clock but measured on the steady
  // one.
  EXPECT_GE(due.last - start, 29ms);
  EXPECT_LT(due.last - start, 500ms);

  // Restarted, it fires again; restarted with no time, it is off.
  timeval again = wall_clock_in(5ms);
  f.api->time_restart(t, &again);
  ASSERT_TRUE(f.wait_until([&] { return due.fired == 2; }));
  f.api->time_restart(t, nullptr);
  f.loop->unlock();
  std::this_thread::sleep_for(50ms);
  f.loop->lock();
  EXPECT_EQ(due.fired, 2);
  EXPECT_EQ(freed.fired, 0);
  f.api->time_free(t);
  f.loop->unlock();
  // Ends the loop while due and freed still exist, as f would otherwise outlive them. The destroy
  // callback may come at any point up to here, but exactly once.
  f.loop.reset();
  EXPECT_EQ(freed.destroyed, 1);
}

TEST(PulseLoopTest, EventsMadeOnAnotherThreadWakeAWaitingLoop) {
  Fixture f;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The pipe is readable before its event exists, so the waiting loop only has to notice the new
  // event.
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  Counts readable, deferred;
  auto on_io = [](pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t flags, void* u) {
    auto* c = static_cast<Counts*>(u);
    char byte;
    if (flags & PA_IO_EVENT_INPUT) (void)!read(fd, &byte, 1);
    // Switched off after one call, so the count stays at 1.
    a->io_enable(e, PA_IO_EVENT_NULL);
    ++c->fired;
  };
  // A deferred call runs until it switches itself off, as the library's queued writes do.
  auto on_defer = [](pa_mainloop_api* a, pa_defer_event* e, void* u) {
    auto* c = static_cast<Counts*>(u);
    if (++c->fired >= 3) a->defer_enable(e, 0);
  };

  std::this_thread::sleep_for(20ms);  // the loop now waits with nothing to wait for
  f.loop->lock();
  pa_io_event* io = f.api->io_new(f.api, pipe_fds[0], PA_IO_EVENT_INPUT, on_io, &readable);
  EXPECT_TRUE(f.wait_until([&] { return readable.fired == 1; }, 1000ms));
  pa_defer_event* d = f.api->defer_new(f.api, on_defer, &deferred);
  EXPECT_TRUE(f.wait_until([&] { return deferred.fired == 3; }, 1000ms));
  f.loop->unlock();
  std::this_thread::sleep_for(20ms);
  f.loop->lock();
  EXPECT_EQ(deferred.fired, 3);
  // The count is already 3, so the next call makes it 4 and switches the event off again.
  f.api->defer_enable(d, 1);
  EXPECT_TRUE(f.wait_until([&] { return deferred.fired == 4; }, 1000ms));
  // Both events go before their counters and before the descriptors are closed, because the loop
  // itself runs until f is destroyed.
  f.api->defer_free(d);
  f.api->io_free(io);
  f.loop->unlock();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace nuvela::audio
