// One connection to the sound server: a threaded main loop and a context on
// it. Every call into the client library is made with the loop locked; the
// loop's own thread runs the callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libpulse.hpp"

namespace tessaro_platform::sound_server {

// How long a connection attempt or one round of queries may take: the
// content fetch's deadline.
inline constexpr std::chrono::seconds SERVER_TIMEOUT{5};

class Connection {
 public:
  // Connects within SERVER_TIMEOUT. On failure returns null and the reason,
  // such as "no sound server: connection refused".
  static std::shared_ptr<Connection> open(const char* client_name, std::string& error);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Stops the loop thread; no callback runs once this returns.
  ~Connection();

  const Libpulse& pa() const { return pa_; }
  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_mainloop_api* api() const;

  // True while the context is connected (call with the loop locked).
  bool ready() const;
  // The context's last error, as "no sound server: ..." text.
  std::string failure() const;

  // With the loop locked: waits until `done()` holds, the context fails, or
  // the timeout passes. True when `done()` held.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes a wait; callbacks call it after changing what a wait looks at.
  void signal() const;

  // A state callback owner: called on the loop thread when the context's
  // state changes (after the wait is woken).
  void set_state_listener(std::function<void()> listener);

 private:
  Connection(const Libpulse& pa, pa_threaded_mainloop* loop, pa_context* context)
      : pa_(pa), loop_(loop), context_(context) {}
  static void on_state(pa_context* context, void* self);

  const Libpulse& pa_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void()> state_listener_;
};

// Holds the loop lock of a connection for a scope.
class LoopLock {
 public:
  explicit LoopLock(const Connection& connection) : connection_(connection) {
    connection_.pa().pa_threaded_mainloop_lock(connection_.loop());
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  ~LoopLock() { connection_.pa().pa_threaded_mainloop_unlock(connection_.loop()); }

 private:
  const Connection& connection_;
};

// Turns a failure of the client library into the text the host reports.
std::string no_server_text(const Libpulse& pa, int error);

}  // namespace tessaro_platform::sound_server
