/*
 * Exposes the virtual host's reset, pacing, on-demand buffer delivery, delivery logs and
 * hung-operation controls to Python. The unit and stream variants of delivery and of delivery-time
 * queries share the deliver and delivery_times templates. The variants differ only in the id
 * argument's name and in which host method the lambda calls. Every public function runs its body
 * in binding::guarded and reaches the host through on_host only after its arguments have
 * converted.
 */
#include "virtual_host/delivery.hpp"

#include <vector>

#include "binding/call_guard.hpp"
#include "virtual_host/values.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::ValueName;

// Python names for set_pacing's mode; to_named refuses any other string.
constexpr Named<host::Pacing> PACINGS[] = {
    {"real_time", host::Pacing::RealTime},
    {"as_fast_as_possible", host::Pacing::AsFastAsPossible},
    {"on_demand", host::Pacing::OnDemand},
};

// deliver_*_buffers(id, count, timeout_ms) for units and streams alike.
template <typename Deliver>
PyObject* deliver(PyObject* args, const char* fn, const char* id_name, Deliver deliver_buffers) {
  // Arguments in order: the id, a count as unsigned 64-bit, and a timeout that to_timeout converts
  // to milliseconds. The host's bool result comes back as a Python bool.
  PyObject* a[3] = {};
  if (PyArg_UnpackTuple(args, fn, 3, 3, &a[0], &a[1], &a[2]) == 0) return nullptr;
  auto id = binding::to_u64(a[0], ValueName::argument(fn, id_name));
  if (!id) return nullptr;
  auto count = binding::to_u64(a[1], ValueName::argument(fn, "count"));
  if (!count) return nullptr;
  auto timeout = to_timeout(a[2], ValueName::argument(fn, "timeout_ms"));
  if (!timeout) return nullptr;
  return boolean(on_host([&](host::VirtualHost& vh) { return deliver_buffers(vh, *id, *count, *timeout); }));
}

// The times as nanoseconds of the steady clock, the clock of Python's
// time.monotonic_ns().
PyObject* nanosecond_list(const std::vector<std::chrono::steady_clock::time_point>& times) {
  // The list is created at full length and filled with PyList_SetItem, which takes over each
  // item's reference, so items need no separate release.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(times.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Each value is a count of nanoseconds since the steady clock's epoch; for example, a point
    // 1.5 s after it becomes 1500000000.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(times[i].time_since_epoch()).count();
    PyObject* item = signed_number(ns);
    if (item == nullptr) {
      // Dropping the list also frees the items already stored; slots not yet set are still null
      // and are skipped.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Takes one id argument and returns the host's delivery times for it as a list of nanosecond ints,
// or an empty list when the host reports no times.
template <typename Times>
PyObject* delivery_times(PyObject* args, const char* fn, const char* id_name, Times times_of) {
  PyObject* id_arg = nullptr;
  if (PyArg_UnpackTuple(args, fn, 1, 1, &id_arg) == 0) return nullptr;
  auto id = binding::to_u64(id_arg, ValueName::argument(fn, id_name));
  if (!id) return nullptr;
  return nanosecond_list(on_host([&](host::VirtualHost& vh) { return times_of(vh, *id); }));
}

}  // namespace

// Calls the host's reset with no arguments and returns None.
PyObject* reset(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    on_host([](host::VirtualHost& vh) { vh.reset(); });
    Py_RETURN_NONE;
  });
}

PyObject* set_pacing(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* mode_arg = nullptr;
    if (PyArg_UnpackTuple(args, "set_pacing", 1, 1, &mode_arg) == 0) return nullptr;
    auto mode = to_named(mode_arg, ValueName::argument("set_pacing", "mode"), PACINGS);
    if (!mode) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.set_pacing(*mode); });
    Py_RETURN_NONE;
  });
}

// The lambda forwards to the host's deliver_unit_buffers; errors name the id as unit_id.
PyObject* deliver_unit_buffers(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return deliver(args, "deliver_unit_buffers", "unit_id",
                   [](host::VirtualHost& vh, host::UnitId unit, std::uint64_t count,
                      std::chrono::milliseconds timeout) { return vh.deliver_unit_buffers(unit, count, timeout); });
  });
}

// Works like deliver_unit_buffers but for streams, with stream_id as the argument name.
PyObject* deliver_stream_buffers(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return deliver(args, "deliver_stream_buffers", "stream_id",
                   [](host::VirtualHost& vh, host::StreamId stream, std::uint64_t count,
                      std::chrono::milliseconds timeout) { return vh.deliver_stream_buffers(stream, count, timeout); });
  });
}

// Turns the host's delivery log on or off; the *_delivery_times functions read their lists from
// the host.
PyObject* set_delivery_log(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* enabled_arg = nullptr;
    if (PyArg_UnpackTuple(args, "set_delivery_log", 1, 1, &enabled_arg) == 0) return nullptr;
    auto enabled = binding::to_bool(enabled_arg, ValueName::argument("set_delivery_log", "enabled"));
    if (!enabled) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.set_delivery_log(*enabled); });
    Py_RETURN_NONE;
  });
}

PyObject* unit_delivery_times(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return delivery_times(args, "unit_delivery_times", "unit_id",
                          [](host::VirtualHost& vh, host::UnitId unit) { return vh.unit_delivery_times(unit); });
  });
}

PyObject* stream_delivery_times(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return delivery_times(args, "stream_delivery_times", "stream_id",
                          [](host::VirtualHost& vh, host::StreamId stream) { return vh.stream_delivery_times(stream); });
  });
}

// Returns the host's current count of hanging operations as an int.
PyObject* hanging_operations(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    return unsigned_number(on_host([](host::VirtualHost& vh) { return vh.hanging_operations(); }));
  });
}

// Asks the host to wait for count hung operations within the timeout. count is converted as
// unsigned 64-bit and then cast to size_t, and the host's bool comes back as a Python bool.
PyObject* wait_hanging_operations(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "wait_hanging_operations";
    PyObject* count_arg = nullptr;
    PyObject* timeout_arg = nullptr;
    if (PyArg_UnpackTuple(args, fn, 2, 2, &count_arg, &timeout_arg) == 0) return nullptr;
    auto count = binding::to_u64(count_arg, ValueName::argument(fn, "count"));
    if (!count) return nullptr;
    auto timeout = to_timeout(timeout_arg, ValueName::argument(fn, "timeout_ms"));
    if (!timeout) return nullptr;
    return boolean(on_host(
        [&](host::VirtualHost& vh) { return vh.wait_hanging_operations(static_cast<std::size_t>(*count), *timeout); }));
  });
}

// Calls the host's release_hangs and returns None.
PyObject* release_hangs(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    on_host([](host::VirtualHost& vh) { vh.release_hangs(); });
    Py_RETURN_NONE;
  });
}

}  // namespace python_ffi::virtual_host
