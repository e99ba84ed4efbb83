#pragma once
// The event thread of one sound-server connection: an event loop of ours behind the client
// library's loop interface, run on a thread of ours, with one lock. Every call into the library
// holds the lock; callbacks run on the loop's thread with the lock held, and the lock is free
// while the thread waits for the server.
//
// Two things set it apart from the library's own loops:
// - It can hold off its next wait for a while: a stream whose server sends audio in small pieces
//   (a few milliseconds each, as monitors of virtual sinks do) can then take a whole period's
//   pieces in one wake-up instead of one wake-up each.
// - Its own thread never signals itself. The library's loop writes to its wake-up pipe on every
//   event it enables, even from its own callbacks, and reads the pipe empty again before its next
//   wait: several system calls a period for nothing. Here only other threads wake the loop.
#include <poll.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::audio {

class PulseLoop {
 public:
  // Starts the thread, named `thread_name`; `realtime` asks real-time scheduling for it (refusal
  // is not an error).
  static Result<std::unique_ptr<PulseLoop>> start(const std::string& thread_name, bool realtime);
  ~PulseLoop();  // stops and joins the thread; call without the lock
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // The loop interface the library's context runs on. Use it with the lock held.
  pa_mainloop_api* api() { return &api_; }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // With the lock held: releases it until signal() (or a spurious wake-up), as a condition does.
  void wait();
  void signal() { cond_.notify_all(); }

  // From a callback on the loop's thread: the loop's next wait for the server begins no earlier
  // than `until`. Whatever arrives meanwhile is handled after it.
  void hold_off(std::chrono::steady_clock::time_point until) { hold_until_ = until; }

  struct IoEvent;
  struct TimeEvent;
  struct DeferEvent;

 private:
  PulseLoop() = default;
  void run(bool realtime);
  // Called whenever an event changes: the loop must look again before it waits (only needed when
  // the change comes from another thread, which holds the lock while the loop waits).
  void changed();
  void collect_dead();
  bool dispatch_defers();
  void dispatch_timers();
  void dispatch_io();
  std::optional<std::chrono::steady_clock::time_point> next_timer() const;
  // Freed: skipped from now on, released (destroy callback included) when the loop collects it.
  template <typename Event>
  static Event* mark_dead(Event* e);

  static pa_io_event* io_new(pa_mainloop_api*, int fd, pa_io_event_flags_t, pa_io_event_cb_t, void*);
  static void io_enable(pa_io_event*, pa_io_event_flags_t);
  static void io_free(pa_io_event*);
  static void io_set_destroy(pa_io_event*, pa_io_event_destroy_cb_t);
  static pa_time_event* time_new(pa_mainloop_api*, const struct timeval*, pa_time_event_cb_t, void*);
  static void time_restart(pa_time_event*, const struct timeval*);
  static void time_free(pa_time_event*);
  static void time_set_destroy(pa_time_event*, pa_time_event_destroy_cb_t);
  static pa_defer_event* defer_new(pa_mainloop_api*, pa_defer_event_cb_t, void*);
  static void defer_enable(pa_defer_event*, int);
  static void defer_free(pa_defer_event*);
  static void defer_set_destroy(pa_defer_event*, pa_defer_event_destroy_cb_t);
  static void quit(pa_mainloop_api*, int);

  pa_mainloop_api api_{};
  int wake_fd_ = -1;
  std::recursive_mutex mutex_;
  std::condition_variable_any cond_;
  std::thread thread_;
  std::thread::id loop_thread_;
  // Touched with the lock held. Events stay allocated until the loop collects them, so that a
  // callback freeing another event cannot pull it from under the dispatch.
  std::vector<std::unique_ptr<IoEvent>> io_;
  std::vector<std::unique_ptr<TimeEvent>> timers_;
  std::vector<std::unique_ptr<DeferEvent>> defers_;
  bool dead_events_ = false;
  bool quit_ = false;
  // Touched on the loop's thread only.
  std::vector<pollfd> fds_;
  std::vector<IoEvent*> fd_events_;  // the event of each entry of fds_ (the last entry is wake_fd_)
  std::chrono::steady_clock::time_point hold_until_{};
};

}  // namespace nuvela::audio
