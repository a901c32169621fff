/*
 * Grants one call shared or exclusive use of a BindingState. borrows_ counts shared holders, and
 * -1 marks an exclusive holder; the destructor undoes only what a successful constructor took.
 */
#include "binding/thread_binding.hpp"

namespace python_ffi::binding {

Borrow::Borrow(BindingState& state, const char* type_name, Mode mode) : mode_(mode) {
  if (!state.on_owner_thread()) {
    PyErr_Format(PyExc_RuntimeError, "%s is bound to the thread that created it and cannot be used from another thread",
                 type_name);
    return;
  }
  // Shared use needs no exclusive holder; exclusive use needs no holder at all.
  const bool free = mode == Mode::Shared ? state.borrows_ >= 0 : state.borrows_ == 0;
  if (!free) {
    PyErr_Format(PyExc_RuntimeError, "%s is already in use", type_name);
    return;
  }
  state.borrows_ = mode == Mode::Shared ? state.borrows_ + 1 : -1;
  state_ = &state;
}

Borrow::~Borrow() {
  if (state_ == nullptr) return;
  state_->borrows_ = mode_ == Mode::Shared ? state_->borrows_ - 1 : 0;
}

}  // namespace python_ffi::binding
