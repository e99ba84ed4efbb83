#include "platform/audio/pulse_loop.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/core/thread.h"

namespace nuvela::audio {

using Clock = std::chrono::steady_clock;

// What every kind of event has: its loop, its callback, and a destroy callback run when the loop
// collects it after it was freed.
template <typename Callback, typename Destroy>
struct EventCore {
  PulseLoop* loop = nullptr;
  Callback callback = nullptr;
  void* userdata = nullptr;
  Destroy destroy = nullptr;
  bool dead = false;
};

struct PulseLoop::IoEvent : EventCore<pa_io_event_cb_t, pa_io_event_destroy_cb_t> {
  int fd = -1;
  pa_io_event_flags_t flags = PA_IO_EVENT_NULL;
};

struct PulseLoop::TimeEvent : EventCore<pa_time_event_cb_t, pa_time_event_destroy_cb_t> {
  bool enabled = false;
  timeval when{};  // as given: handed back to the callback
  Clock::time_point deadline{};
};

struct PulseLoop::DeferEvent : EventCore<pa_defer_event_cb_t, pa_defer_event_destroy_cb_t> {
  bool enabled = true;
};

namespace {

template <typename Event, typename Handle>
Event* from(Handle* e) {
  return reinterpret_cast<Event*>(e);
}

// A new event of the loop behind `a`, kept in `events` until collected.
template <typename Event, typename Callback>
Event* add(pa_mainloop_api* a, std::vector<std::unique_ptr<Event>>& events, Callback cb, void* userdata) {
  auto e = std::make_unique<Event>();
  e->loop = static_cast<PulseLoop*>(a->userdata);
  e->callback = cb;
  e->userdata = userdata;
  events.push_back(std::move(e));
  return events.back().get();
}

short poll_events(pa_io_event_flags_t f) {
  return short(((f & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((f & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
               ((f & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((f & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t io_flags(short revents) {
  return pa_io_event_flags_t(((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
                             ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
                             ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
                             ((revents & POLLERR) ? PA_IO_EVENT_ERROR : 0));
}

// The library gives times on the wall clock, except that its own loop's callers mark times on
// the monotonic clock by a flag in the microseconds (bit 30). Either is turned into a point on
// the steady clock once, so that a later change of the wall clock moves no timer.
Clock::time_point deadline_of(const timeval& tv) {
  constexpr long kMonotonicFlag = 1L << 30;
  const auto usec = [](int64_t s, int64_t us) { return std::chrono::microseconds(s * 1'000'000 + us); };
  timespec now{};
  if (tv.tv_usec & kMonotonicFlag) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto target = usec(tv.tv_sec, tv.tv_usec & ~kMonotonicFlag);
    return Clock::now() + (target - usec(now.tv_sec, now.tv_nsec / 1000));
  }
  clock_gettime(CLOCK_REALTIME, &now);
  return Clock::now() + (usec(tv.tv_sec, tv.tv_usec) - usec(now.tv_sec, now.tv_nsec / 1000));
}

}  // namespace

Result<std::unique_ptr<PulseLoop>> PulseLoop::start(const std::string& thread_name, bool realtime) {
  std::unique_ptr<PulseLoop> l(new PulseLoop());
  l->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_fd_ < 0) return Error("cannot create the sound server event loop");
  l->api_ = pa_mainloop_api{l.get(),         &io_new,      &io_enable,  &io_free,        &io_set_destroy,
                            &time_new,       &time_restart, &time_free, &time_set_destroy, &defer_new,
                            &defer_enable,   &defer_free,  &defer_set_destroy, &quit};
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
      quit_ = true;
      changed();
    }
    thread_.join();
  }
  // Whatever the library left behind is released as its loop would: destroy callbacks included.
  for (auto& e : io_) e->dead = true;
  for (auto& e : timers_) e->dead = true;
  for (auto& e : defers_) e->dead = true;
  dead_events_ = true;
  collect_dead();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void PulseLoop::wait() {
  std::unique_lock<std::recursive_mutex> held(mutex_, std::adopt_lock);
  cond_.wait(held);
  held.release();  // still locked: the caller's lock
}

void PulseLoop::changed() {
  if (std::this_thread::get_id() == loop_thread_) return;  // it looks again before it waits
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void PulseLoop::run(bool realtime) {
  if (realtime) (void)request_realtime_priority();
  std::unique_lock<std::recursive_mutex> held(mutex_);
  loop_thread_ = std::this_thread::get_id();
  fds_.reserve(8);
  fd_events_.reserve(8);
  while (!quit_) {
    collect_dead();
    // Deferred work first, as soon as it is due; while more of it is pending the loop only looks
    // at the server without waiting.
    const bool more = dispatch_defers();
    if (quit_) break;
    collect_dead();

    fds_.clear();
    fd_events_.clear();
    for (auto& e : io_) {
      fds_.push_back(pollfd{e->fd, poll_events(e->flags), 0});
      fd_events_.push_back(e.get());
    }
    fds_.push_back(pollfd{wake_fd_, POLLIN, 0});
    std::optional<Clock::time_point> timer = more ? Clock::now() : next_timer();
    const Clock::time_point hold = more ? Clock::time_point{} : std::exchange(hold_until_, {});

    held.unlock();
    if (hold > Clock::now()) std::this_thread::sleep_until(hold);
    int timeout_ms = -1;
    if (timer) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now()).count();
      timeout_ms = int(std::clamp<int64_t>(left, 0, 1'000'000));
    }
    const int ready = ::poll(fds_.data(), nfds_t(fds_.size()), timeout_ms);
    held.lock();
    if (quit_) break;

    if (ready > 0 && fds_.back().revents) {
      uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    dispatch_timers();
    if (ready > 0) dispatch_io();
  }
}

bool PulseLoop::dispatch_defers() {
  const size_t n = defers_.size();  // events made by a callback wait for the next round
  for (size_t i = 0; i < n && !quit_; ++i) {
    DeferEvent* e = defers_[i].get();
    if (!e->dead && e->enabled) e->callback(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
  }
  return std::any_of(defers_.begin(), defers_.end(), [](const auto& e) { return !e->dead && e->enabled; });
}

void PulseLoop::dispatch_timers() {
  const Clock::time_point now = Clock::now();
  const size_t n = timers_.size();
  for (size_t i = 0; i < n && !quit_; ++i) {
    TimeEvent* e = timers_[i].get();
    if (e->dead || !e->enabled || e->deadline > now) continue;
    e->enabled = false;  // one shot: the callback restarts it if it wants more
    e->callback(&api_, reinterpret_cast<pa_time_event*>(e), &e->when, e->userdata);
  }
}

void PulseLoop::dispatch_io() {
  for (size_t i = 0; i + 1 < fds_.size() && !quit_; ++i) {
    IoEvent* e = fd_events_[i];
    // An event freed meanwhile (here or by another thread while the loop waited) is skipped.
    if (!fds_[i].revents || e->dead) continue;
    e->callback(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, io_flags(fds_[i].revents), e->userdata);
  }
}

template <typename Event>
Event* PulseLoop::mark_dead(Event* e) {
  e->dead = true;
  e->loop->dead_events_ = true;
  return e;
}

std::optional<Clock::time_point> PulseLoop::next_timer() const {
  std::optional<Clock::time_point> next;
  for (const auto& e : timers_)
    if (!e->dead && e->enabled && (!next || e->deadline < *next)) next = e->deadline;
  return next;
}

void PulseLoop::collect_dead() {
  if (!dead_events_) return;
  dead_events_ = false;
  auto sweep = [this](auto& events, auto handle) {
    for (size_t i = 0; i < events.size();) {
      if (!events[i]->dead) {
        ++i;
        continue;
      }
      auto e = std::move(events[i]);
      events.erase(events.begin() + ptrdiff_t(i));
      if (e->destroy) e->destroy(&api_, handle(e.get()), e->userdata);
    }
  };
  sweep(io_, [](IoEvent* e) { return reinterpret_cast<pa_io_event*>(e); });
  sweep(timers_, [](TimeEvent* e) { return reinterpret_cast<pa_time_event*>(e); });
  sweep(defers_, [](DeferEvent* e) { return reinterpret_cast<pa_defer_event*>(e); });
}

pa_io_event* PulseLoop::io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t flags, pa_io_event_cb_t cb,
                               void* userdata) {
  IoEvent* e = add(a, static_cast<PulseLoop*>(a->userdata)->io_, cb, userdata);
  e->fd = fd;
  e->flags = flags;
  e->loop->changed();
  return reinterpret_cast<pa_io_event*>(e);
}

void PulseLoop::io_enable(pa_io_event* h, pa_io_event_flags_t flags) {
  IoEvent* e = from<IoEvent>(h);
  if (e->flags == flags) return;
  e->flags = flags;
  e->loop->changed();
}

void PulseLoop::io_free(pa_io_event* h) {
  IoEvent* e = mark_dead(from<IoEvent>(h));
  e->loop->changed();  // the fd may be closed and reused: out of the waiting set at once
}

void PulseLoop::io_set_destroy(pa_io_event* h, pa_io_event_destroy_cb_t cb) { from<IoEvent>(h)->destroy = cb; }

pa_time_event* PulseLoop::time_new(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb,
                                   void* userdata) {
  auto* h = reinterpret_cast<pa_time_event*>(add(a, static_cast<PulseLoop*>(a->userdata)->timers_, cb, userdata));
  time_restart(h, tv);
  return h;
}

void PulseLoop::time_restart(pa_time_event* h, const struct timeval* tv) {
  TimeEvent* e = from<TimeEvent>(h);
  e->enabled = tv != nullptr;
  if (!tv) return;
  e->when = *tv;
  e->deadline = deadline_of(*tv);
  e->loop->changed();
}

void PulseLoop::time_free(pa_time_event* h) {
  mark_dead(from<TimeEvent>(h));
}

void PulseLoop::time_set_destroy(pa_time_event* h, pa_time_event_destroy_cb_t cb) {
  from<TimeEvent>(h)->destroy = cb;
}

pa_defer_event* PulseLoop::defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
  DeferEvent* e = add(a, static_cast<PulseLoop*>(a->userdata)->defers_, cb, userdata);
  e->loop->changed();
  return reinterpret_cast<pa_defer_event*>(e);
}

void PulseLoop::defer_enable(pa_defer_event* h, int enable) {
  DeferEvent* e = from<DeferEvent>(h);
  const bool was = e->enabled;
  e->enabled = enable != 0;
  if (e->enabled && !was) e->loop->changed();
}

void PulseLoop::defer_free(pa_defer_event* h) {
  mark_dead(from<DeferEvent>(h));
}

void PulseLoop::defer_set_destroy(pa_defer_event* h, pa_defer_event_destroy_cb_t cb) {
  from<DeferEvent>(h)->destroy = cb;
}

void PulseLoop::quit(pa_mainloop_api* a, int) {
  auto* loop = static_cast<PulseLoop*>(a->userdata);
  loop->quit_ = true;
  loop->changed();
}

}  // namespace nuvela::audio
