// Thread binding and exclusive use of the backend objects: each is bound to
// the thread that created it, and each call takes it exclusively or shared.
// A call that finds it taken in a conflicting way fails at once instead of
// waiting. Every check runs with the interpreter lock held, which is what
// makes the plain counter safe.
#pragma once

#include <thread>

#include "binding/python.hpp"

namespace python_ffi::binding {

class BindingState {
 public:
  BindingState() : owner_(std::this_thread::get_id()) {}
  bool on_owner_thread() const { return owner_ == std::this_thread::get_id(); }

 private:
  friend class Borrow;
  std::thread::id owner_;
  // > 0: shared borrows; -1: taken exclusively.
  int borrows_ = 0;
};

// Held for the duration of one call. Check `ok()`: on failure a RuntimeError
// naming `type_name` is set.
class Borrow {
 public:
  enum class Mode { Shared, Exclusive };

  Borrow(BindingState& state, const char* type_name, Mode mode);
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow(Borrow&& other) noexcept : state_(other.state_), mode_(other.mode_) { other.state_ = nullptr; }
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();

  bool ok() const { return state_ != nullptr; }

 private:
  BindingState* state_ = nullptr;
  Mode mode_;
};

}  // namespace python_ffi::binding
