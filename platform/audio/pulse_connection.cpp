/*
 * Opens and closes a client context that runs on its own PulseLoop thread. open() starts the loop,
 * connects, and sleeps until the state callback signals a change, so callers receive a context
 * that has reached the ready state. It can still die later, which is why ready() exists.
 */
#include "platform/audio/pulse_connection.h"

namespace nuvela::audio {
namespace {

void on_context_state(pa_context*, void* userdata) { static_cast<PulseLoop*>(userdata)->signal(); }

}  // namespace

Result<std::shared_ptr<PulseConnection>> PulseConnection::open(const std::string& thread_name,
                                                               bool realtime, bool shared_memory) {
  std::shared_ptr<PulseConnection> c(new PulseConnection());
  Result<std::unique_ptr<PulseLoop>> loop = PulseLoop::start(thread_name, realtime);
  if (!loop) return loop.take_error();
  c->loop_ = std::move(loop.value());
  pa_proplist* props = pa_proplist_new();
  if (!shared_memory) pa_proplist_sets(props, "context.force.disable.shm", "yes");
  // Declared after c, so an error return releases the lock before the connection's destructor
  // takes it again.
  Lock lock(*c);
  c->context_ = pa_context_new_with_proplist(c->loop_->api(), "NUVELA", props);
  pa_proplist_free(props);
  if (!c->context_) return Error("cannot create a sound server context");
  pa_context_set_state_callback(c->context_, on_context_state, c->loop_.get());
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
  // open() can fail before the loop exists, and Lock would then dereference a null loop_.
  if (!context_) return;
  {
    Lock lock(*this);
    // Detached first, because disconnecting is itself a state change.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  loop_.reset();  // joins the loop's thread
}

bool PulseConnection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::error_text() const { return pa_strerror(pa_context_errno(context_)); }

void PulseConnection::wait_for(pa_operation* op) {
  // A null operation means the request was not issued, so there is nothing to wait for.
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
  pa_operation_unref(op);
}

}  // namespace nuvela::audio
