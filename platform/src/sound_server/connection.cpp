/*
 * Wraps a libpulse threaded main loop and one context on it. open creates the loop and context,
 * starts the loop thread, then connects and blocks in wait under the loop lock until the context
 * is ready, fails or SERVER_TIMEOUT passes. wait sleeps on the loop's condition, and callbacks,
 * namely the context state callback and DeadlineTimer, call signal to make it recheck. The
 * destructor detaches the state callback and disconnects under the lock, then stops the loop
 * thread before freeing the context and the loop.
 */
#include "connection.hpp"

#include <cctype>

namespace tessaro_platform::sound_server {

namespace {

// Fires once at a deadline to wake a wait.
struct DeadlineTimer {
  // Holds a reference, so the timer must not outlive its Connection; wait keeps it on its own
  // stack.
  const Connection& connection;
  pa_time_event* event = nullptr;
  bool fired = false;

  // The deadline is in microseconds on the real-time clock: a 5000 ms timeout adds 5,000,000 µs to
  // now. This is called with the loop locked.
  DeadlineTimer(const Connection& owner, std::chrono::milliseconds timeout) : connection(owner) {
    const pa_usec_t at = owner.pa().pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000U;
    event = owner.pa().pa_context_rttime_new(owner.context(), at, &DeadlineTimer::on_fire, this);
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  // Freeing the event when the scope ends means it cannot fire into a destroyed timer.
  ~DeadlineTimer() {
    if (event != nullptr) connection.api()->time_free(event);
  }

  static void on_fire(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/, void* self) {
    auto* timer = static_cast<DeadlineTimer*>(self);
    timer->fired = true;
    // Wakes the waiter so that it rechecks and sees fired.
    timer->connection.signal();
  }
};

bool failed(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

}  // namespace

// Lowercases the first letter of the library's text, so "Connection refused" becomes "no sound
// server: connection refused".
std::string no_server_text(const Libpulse& pa, int error) {
  std::string reason = pa.pa_strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "no sound server: " + reason;
}

std::shared_ptr<Connection> Connection::open(const char* client_name, std::string& error) {
  const Libpulse* pa = libpulse(error);
  if (pa == nullptr) return nullptr;
  pa_threaded_mainloop* loop = pa->pa_threaded_mainloop_new();
  if (loop == nullptr) {
    error = "no sound server: cannot create a main loop";
    return nullptr;
  }
  pa_proplist* properties = pa->pa_proplist_new();
  pa->pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, client_name);
  pa->pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "org.tessaro");
  pa_context* context =
      pa->pa_context_new_with_proplist(pa->pa_threaded_mainloop_get_api(loop), client_name, properties);
  pa->pa_proplist_free(properties);
  if (context == nullptr) {
    pa->pa_threaded_mainloop_free(loop);
    error = "no sound server: cannot create a context";
    return nullptr;
  }
  // The state callback receives the raw pointer; the destructor clears the callback before the
  // object goes away.
  std::shared_ptr<Connection> connection(new Connection(*pa, loop, context));
  pa->pa_context_set_state_callback(context, &Connection::on_state, connection.get());
  if (pa->pa_threaded_mainloop_start(loop) < 0) {
    error = "no sound server: cannot start the main loop thread";
    return nullptr;
  }
  bool connected = false;
  {
    // pa_threaded_mainloop_wait releases this lock while it sleeps, so the loop thread can run the
    // state callback that signals it.
    LoopLock lock(*connection);
    if (pa->pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = connection->failure();
    } else {
      connected = connection->wait([&] { return pa->pa_context_get_state(context) == PA_CONTEXT_READY; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_TIMEOUT));
      if (!connected) {
        // A failed or terminated context reports the library's error; otherwise the deadline
        // passed first.
        error = failed(pa->pa_context_get_state(context)) ? connection->failure()
                                                          : std::string("no sound server: connection timed out");
      }
    }
  }
  // Released unlocked: stopping the loop joins its thread.
  if (!connected) connection.reset();
  return connection;
}

// The disconnect happens under the lock so no callback runs at the same time. The lock is released
// before the stop, because stopping the loop joins its thread.
Connection::~Connection() {
  if (context_ != nullptr) {
    {
      LoopLock lock(*this);
      pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_.pa_context_disconnect(context_);
    }
  }
  // Joins the loop thread; a destructor running on it would wait for itself.
  pa_.pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_.pa_context_unref(context_);
  pa_.pa_threaded_mainloop_free(loop_);
}

pa_mainloop_api* Connection::api() const { return pa_.pa_threaded_mainloop_get_api(loop_); }

bool Connection::ready() const { return pa_.pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string Connection::failure() const { return no_server_text(pa_, pa_.pa_context_errno(context_)); }

// done is checked first, so a condition that already holds returns without sleeping. Each wake-up
// rechecks done, then failure, then the deadline, so a failure that arrives together with done
// still returns true.
bool Connection::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  DeadlineTimer deadline(*this, timeout);
  while (!done()) {
    const pa_context_state_t state = pa_.pa_context_get_state(context_);
    if (failed(state) || deadline.fired) return false;
    pa_.pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

void Connection::signal() const { pa_.pa_threaded_mainloop_signal(loop_, 0); }

void Connection::set_state_listener(std::function<void()> listener) { state_listener_ = std::move(listener); }

// Every state change wakes a waiter first; the listener then runs on the loop thread, inside the
// loop's callback.
void Connection::on_state(pa_context* /*context*/, void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->signal();
  if (connection->state_listener_) connection->state_listener_();
}

}  // namespace tessaro_platform::sound_server
