#include "virtual_host/delivery.hpp"

#include "binding/call_guard.hpp"
#include "virtual_host/values.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::ValueName;

constexpr Named<host::Pacing> PACINGS[] = {
    {"real_time", host::Pacing::RealTime},
    {"as_fast_as_possible", host::Pacing::AsFastAsPossible},
    {"on_demand", host::Pacing::OnDemand},
};

// deliver_*_buffers(id, count, timeout_ms) for units and streams alike.
template <typename Deliver>
PyObject* deliver(PyObject* args, const char* fn, const char* id_name, Deliver deliver_buffers) {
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

}  // namespace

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

PyObject* deliver_unit_buffers(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return deliver(args, "deliver_unit_buffers", "unit_id",
                   [](host::VirtualHost& vh, host::UnitId unit, std::uint64_t count,
                      std::chrono::milliseconds timeout) { return vh.deliver_unit_buffers(unit, count, timeout); });
  });
}

PyObject* deliver_stream_buffers(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return deliver(args, "deliver_stream_buffers", "stream_id",
                   [](host::VirtualHost& vh, host::StreamId stream, std::uint64_t count,
                      std::chrono::milliseconds timeout) { return vh.deliver_stream_buffers(stream, count, timeout); });
  });
}

PyObject* hanging_operations(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    return unsigned_number(on_host([](host::VirtualHost& vh) { return vh.hanging_operations(); }));
  });
}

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

PyObject* release_hangs(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    on_host([](host::VirtualHost& vh) { vh.release_hangs(); });
    Py_RETURN_NONE;
  });
}

}  // namespace python_ffi::virtual_host
