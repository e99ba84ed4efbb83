#include "platform/audio/pulse_loop.h"

#include <poll.h>

#include <algorithm>

#include "platform/core/thread.h"

namespace nuvela::audio {

Result<std::unique_ptr<PulseLoop>> PulseLoop::start(const std::string& thread_name, bool realtime) {
  std::unique_ptr<PulseLoop> l(new PulseLoop());
  l->loop_ = pa_mainloop_new();
  if (!l->loop_) return Error("cannot create the sound server event loop");
  pa_mainloop_set_poll_func(l->loop_, &PulseLoop::poll, l.get());
  PulseLoop* self = l.get();
  Result<std::thread> t = spawn_named(thread_name, [self, realtime] { self->run(realtime); });
  if (!t) return Error("cannot start the sound server event loop", t.take_error());
  l->thread_ = std::move(t.value());
  return l;
}

PulseLoop::~PulseLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      pa_mainloop_quit(loop_, 0);  // wakes the loop's wait
    }
    thread_.join();
  }
  if (loop_) pa_mainloop_free(loop_);
}

void PulseLoop::wait() {
  std::unique_lock<std::recursive_mutex> held(mutex_, std::adopt_lock);
  cond_.wait(held);
  held.release();  // still locked: the caller's lock
}

void PulseLoop::run(bool realtime) {
  if (realtime) (void)request_realtime_priority();
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  int retval = 0;
  while (pa_mainloop_iterate(loop_, 1, &retval) >= 0) {
  }
}

// The loop's wait for the server, with the lock released; a hold-off comes first.
int PulseLoop::poll(pollfd* fds, unsigned long count, int timeout_ms, void* userdata) {
  auto* self = static_cast<PulseLoop*>(userdata);
  self->mutex_.unlock();
  const auto until = self->hold_until_;
  self->hold_until_ = {};
  const auto now = std::chrono::steady_clock::now();
  if (until > now) {
    std::this_thread::sleep_until(until);
    if (timeout_ms > 0) {
      const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      timeout_ms = int(std::max<int64_t>(0, timeout_ms - slept));
    }
  }
  const int r = ::poll(fds, nfds_t(count), timeout_ms);
  self->mutex_.lock();
  return r;
}

}  // namespace nuvela::audio
