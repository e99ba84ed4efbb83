#include "platform/audio/pulse_connection.h"

#include "platform/core/thread.h"

namespace nuvela::audio {
namespace {

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void raise_priority(pa_threaded_mainloop*, void*) { (void)request_realtime_priority(); }

}  // namespace

Result<std::shared_ptr<PulseConnection>> PulseConnection::open(const std::string& thread_name,
                                                               bool realtime, bool shared_memory) {
  std::shared_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return Error("cannot create the sound server event loop");
  pa_threaded_mainloop_set_name(c->loop_, os_thread_name(thread_name).c_str());
  pa_proplist* props = pa_proplist_new();
  if (!shared_memory) pa_proplist_sets(props, "context.force.disable.shm", "yes");
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "NUVELA", props);
  pa_proplist_free(props);
  if (!c->context_) return Error("cannot create a sound server context");
  pa_context_set_state_callback(c->context_, on_context_state, c->loop_);

  Lock lock(*c);
  if (pa_threaded_mainloop_start(c->loop_) < 0) return Error("cannot start the sound server event loop");
  if (realtime) pa_threaded_mainloop_once_unlocked(c->loop_, raise_priority, nullptr);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Error("cannot connect to the sound server", Error(c->error_text()));
  for (;;) {
    pa_context_state_t state = pa_context_get_state(c->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state))
      return Error("cannot connect to the sound server", Error(c->error_text()));
    c->wait();
  }
  return c;
}

PulseConnection::~PulseConnection() {
  if (loop_) pa_threaded_mainloop_stop(loop_);  // joins the loop's thread
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::error_text() const { return pa_strerror(pa_context_errno(context_)); }

void PulseConnection::wait_for(pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
  pa_operation_unref(op);
}

}  // namespace nuvela::audio
