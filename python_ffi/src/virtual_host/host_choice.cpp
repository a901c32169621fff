/*
 * Maps the host names "virtual" and "sound_server" to host kinds in both directions. select_host
 * converts the Python name through HOSTS, asks the platform to switch with the interpreter lock
 * released, and turns any refusal text into a RuntimeError. current_host reports the active kind's
 * name back.
 */
#include "virtual_host/host_choice.hpp"

#include <optional>
#include <string>

#include "binding/call_guard.hpp"
#include "tessaro_platform/host.hpp"
#include "virtual_host/values.hpp"

namespace python_ffi::virtual_host {
namespace {

constexpr Named<tessaro_platform::HostKind> HOSTS[] = {
    {"virtual", tessaro_platform::HostKind::Virtual},
    {"sound_server", tessaro_platform::HostKind::SoundServer},
};

}  // namespace

PyObject* select_host(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* name_arg = nullptr;
    if (PyArg_UnpackTuple(args, "select_host", 1, 1, &name_arg) == 0) return nullptr;
    const auto kind = to_named(name_arg, binding::ValueName::argument("select_host", "name"), HOSTS);
    if (!kind) return nullptr;
    const std::optional<std::string> refused =
        binding::without_gil([&] { return tessaro_platform::select_host(*kind); });
    if (refused) {
      PyErr_SetString(PyExc_RuntimeError, refused->c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* current_host(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    return text(name_of(tessaro_platform::current_host_kind(), HOSTS));
  });
}

}  // namespace python_ffi::virtual_host
