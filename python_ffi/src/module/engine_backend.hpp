// `_AudioEngineBackend`: the one engine object Python creates.
#pragma once

#include "backend/engine_core.hpp"
#include "binding/python.hpp"
#include "binding/thread_binding.hpp"

namespace python_ffi::module {

// Owned by one engine instance: binding tracks the owner thread and borrows, and core holds the
// streams.
struct EngineNative {
  explicit EngineNative(backend::EngineCapacities capacities) : core(capacities) {}

  binding::BindingState binding;
  backend::EngineBackendCore core;
};

// Names the type in borrow errors and prefixes capacity argument names.
inline constexpr const char* ENGINE_TYPE_NAME = "_AudioEngineBackend";

PyTypeObject* create_engine_type();
bool is_engine(PyObject* object);
EngineNative& engine_native(PyObject* engine);

}  // namespace python_ffi::module
