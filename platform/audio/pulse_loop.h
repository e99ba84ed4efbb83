#pragma once
// The event thread of one sound-server connection: the client library's main loop run on a thread
// of ours, with one lock. Every call into the library holds the lock; callbacks run on the loop's
// thread with the lock held, and the lock is free while the thread waits for the server.
//
// Unlike the library's own threaded loop it can hold off its next wait for a while: a stream
// whose server sends audio in small pieces (a few milliseconds each, as monitors of virtual
// sinks do) can then take a whole period's pieces in one wake-up instead of one wake-up each.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // With the lock held: releases it until signal() (or a spurious wake-up), as a condition does.
  void wait();
  void signal() { cond_.notify_all(); }

  // From a callback on the loop's thread: the loop's next wait for the server begins no earlier
  // than `until`. Whatever arrives meanwhile is handled after it.
  void hold_off(std::chrono::steady_clock::time_point until) { hold_until_ = until; }

 private:
  PulseLoop() = default;
  static int poll(pollfd* fds, unsigned long count, int timeout_ms, void* userdata);
  void run(bool realtime);

  pa_mainloop* loop_ = nullptr;
  std::recursive_mutex mutex_;
  std::condition_variable_any cond_;
  std::thread thread_;
  // Touched on the loop's thread only.
  std::chrono::steady_clock::time_point hold_until_{};
};

}  // namespace nuvela::audio
