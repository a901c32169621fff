/*
 * Exposes the virtual host's input devices, default-device choice, device-list readability,
 * per-kind unit faults and unit records to Python. Arguments are unpacked at a fixed count and
 * converted in order, returning nullptr at the first failure. As a result the host receives a
 * device or a fault set only when every field has converted. Sample formats and unit kinds travel
 * as strings through the SAMPLE_FORMATS and UNIT_KINDS tables. Unit records are copied out of the
 * host in one on_host call and turned into dicts afterwards.
 */
#include "virtual_host/devices.hpp"

#include <utility>
#include <vector>

#include "binding/call_guard.hpp"
#include "binding/py_ref.hpp"
#include "virtual_host/signal.hpp"
#include "virtual_host/values.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::PyRef;
using binding::ValueName;

// Accepted names for set_input_device's sample_format argument.
constexpr Named<host::SampleFormat> SAMPLE_FORMATS[] = {
    {"f32", host::SampleFormat::F32}, {"f64", host::SampleFormat::F64}, {"i8", host::SampleFormat::I8},
    {"i16", host::SampleFormat::I16}, {"i24", host::SampleFormat::I24}, {"i32", host::SampleFormat::I32},
};

// Used both to parse set_unit_faults' kind and to name a record's kind in units().
constexpr Named<host::UnitKind> UNIT_KINDS[] = {
    {"voice_processing", host::UnitKind::VoiceProcessing},
    {"hardware", host::UnitKind::Hardware},
};

// Builds the dict returned for one unit by units(), or nullptr on failure; device_id is None when
// the record has none.
PyObject* to_dict(const host::UnitRecord& unit) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The calls list and the device value are made before the dict is filled, so each failure can
  // return at once while PyRef frees what already exists.
  PyRef calls = PyRef::steal(PyList_New(0));
  if (!calls) return nullptr;
  for (const std::string& call : unit.calls) {
    PyRef item = PyRef::steal(text(call));
    if (!item || PyList_Append(calls.get(), item.get()) < 0) return nullptr;
  }
  // Both branches yield a new reference, which PyRef takes over.
  PyRef device = PyRef::steal(unit.device_id ? unsigned_number(*unit.device_id) : Py_NewRef(Py_None));
  if (!device) return nullptr;
  // The chain stops at the first failed set_item. calls and device are released to set_item only
  // when reached; otherwise PyRef frees them on return.
  if (!set_item(dict.get(), "id", unsigned_number(unit.id)) ||
      !set_item(dict.get(), "kind", text(name_of(unit.kind, UNIT_KINDS))) ||
      !set_item(dict.get(), "device_id", device.release()) ||
      !set_item(dict.get(), "initialized", boolean(unit.initialized)) ||
      !set_item(dict.get(), "running", boolean(unit.running)) ||
      !set_item(dict.get(), "disposed", boolean(unit.disposed)) ||
      !set_item(dict.get(), "callback_installed", boolean(unit.callback_installed)) ||
      !set_item(dict.get(), "callbacks", unsigned_number(unit.callbacks)) ||
      !set_item(dict.get(), "failed_callbacks", unsigned_number(unit.failed_callbacks)) ||
      !set_item(dict.get(), "last_callback_status", signed_number(unit.last_callback_status)) ||
      !set_item(dict.get(), "calls", calls.release())) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

// Takes ten positional arguments, in order: device_id, name, sample_rate, channels, sample_format,
// packed, interleaved, buffer_frames, adopts_requested_format, signal.
PyObject* set_input_device(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "set_input_device";
    PyObject* a[10] = {};
    if (PyArg_UnpackTuple(args, fn, 10, 10, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9]) ==
        0) {
      return nullptr;
    }
    host::InputDevice device;
    auto id = binding::to_u32(a[0], ValueName::argument(fn, "device_id"));
    if (!id) return nullptr;
    device.id = *id;
    // Passing None for name skips the conversion and leaves device.name at its default.
    if (a[1] != Py_None) {
      auto name = binding::to_string(a[1], ValueName::argument(fn, "name"));
      if (!name) return nullptr;
      device.name = std::move(*name);
    }
    // sample_rate is a float read through to_f64, unlike the integer fields around it.
    auto rate = to_f64(a[2], ValueName::argument(fn, "sample_rate"));
    if (!rate) return nullptr;
    device.sample_rate = *rate;
    auto channels = binding::to_u32(a[3], ValueName::argument(fn, "channels"));
    if (!channels) return nullptr;
    device.channels = *channels;
    auto format = to_named(a[4], ValueName::argument(fn, "sample_format"), SAMPLE_FORMATS);
    if (!format) return nullptr;
    device.sample_format = *format;
    auto packed = binding::to_bool(a[5], ValueName::argument(fn, "packed"));
    if (!packed) return nullptr;
    device.packed = *packed;
    auto interleaved = binding::to_bool(a[6], ValueName::argument(fn, "interleaved"));
    if (!interleaved) return nullptr;
    device.interleaved = *interleaved;
    auto frames = binding::to_u32(a[7], ValueName::argument(fn, "buffer_frames"));
    if (!frames) return nullptr;
    device.buffer_frames = *frames;
    auto adopts = binding::to_bool(a[8], ValueName::argument(fn, "adopts_requested_format"));
    if (!adopts) return nullptr;
    device.adopts_requested_format = *adopts;
    auto signal = to_signal(a[9], ValueName::argument(fn, "signal"));
    if (!signal) return nullptr;
    device.signal = std::move(*signal);
    // The completed device is moved into the host call.
    on_host([&](host::VirtualHost& vh) { vh.set_input_device(std::move(device)); });
    Py_RETURN_NONE;
  });
}

// Removes a device by device_id, converted as unsigned 32-bit.
PyObject* remove_input_device(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* id_arg = nullptr;
    if (PyArg_UnpackTuple(args, "remove_input_device", 1, 1, &id_arg) == 0) return nullptr;
    auto id = binding::to_u32(id_arg, ValueName::argument("remove_input_device", "device_id"));
    if (!id) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.remove_input_device(*id); });
    Py_RETURN_NONE;
  });
}

// Takes one argument. to_optional_u32 fills id through its reference parameter and returns false
// on failure; whatever it leaves in id is passed to the host.
PyObject* set_default_input_device(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* id_arg = nullptr;
    if (PyArg_UnpackTuple(args, "set_default_input_device", 1, 1, &id_arg) == 0) return nullptr;
    std::optional<std::uint32_t> id;
    if (!to_optional_u32(id_arg, ValueName::argument("set_default_input_device", "device_id"), id)) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.set_default_input_device(id); });
    Py_RETURN_NONE;
  });
}

// Sets whether the host's device list can be read, from a plain bool.
PyObject* set_device_list_readable(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* readable_arg = nullptr;
    if (PyArg_UnpackTuple(args, "set_device_list_readable", 1, 1, &readable_arg) == 0) return nullptr;
    auto readable = binding::to_bool(readable_arg, ValueName::argument("set_device_list_readable", "readable"));
    if (!readable) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.set_device_list_readable(*readable); });
    Py_RETURN_NONE;
  });
}

// Takes seven arguments. kind picks which unit kind the faults apply to; then come start, stop,
// component_missing and the three signed 32-bit statuses instance_status, initialize_status and
// render_status.
PyObject* set_unit_faults(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "set_unit_faults";
    PyObject* a[7] = {};
    if (PyArg_UnpackTuple(args, fn, 7, 7, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6]) == 0) return nullptr;
    // kind is converted first but kept apart from the fault fields, because the host's
    // set_unit_faults takes it as a separate argument.
    auto kind = to_named(a[0], ValueName::argument(fn, "kind"), UNIT_KINDS);
    if (!kind) return nullptr;
    host::UnitFaults faults;
    auto start = to_action(a[1], ValueName::argument(fn, "start"));
    if (!start) return nullptr;
    faults.start = std::move(*start);
    auto stop = to_action(a[2], ValueName::argument(fn, "stop"));
    if (!stop) return nullptr;
    faults.stop = std::move(*stop);
    auto missing = binding::to_bool(a[3], ValueName::argument(fn, "component_missing"));
    if (!missing) return nullptr;
    faults.component_missing = *missing;
    auto instance = binding::to_i32(a[4], ValueName::argument(fn, "instance_status"));
    if (!instance) return nullptr;
    faults.instance_status = *instance;
    auto initialize = binding::to_i32(a[5], ValueName::argument(fn, "initialize_status"));
    if (!initialize) return nullptr;
    faults.initialize_status = *initialize;
    auto render = binding::to_i32(a[6], ValueName::argument(fn, "render_status"));
    if (!render) return nullptr;
    faults.render_status = *render;
    on_host([&](host::VirtualHost& vh) { vh.set_unit_faults(*kind, std::move(faults)); });
    Py_RETURN_NONE;
  });
}

// Copies the host's unit records out in one on_host call, then builds a list with one dict per
// record; on failure, PyRef frees the partial list.
PyObject* units(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    const std::vector<host::UnitRecord> records = on_host([](host::VirtualHost& vh) { return vh.units(); });
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const host::UnitRecord& record : records) {
      PyRef item = PyRef::steal(to_dict(record));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// Returns the host's last unit id as an int, or None when it has none.
PyObject* last_unit(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    const auto unit = on_host([](host::VirtualHost& vh) { return vh.last_unit(); });
    if (!unit) Py_RETURN_NONE;
    return unsigned_number(*unit);
  });
}

}  // namespace python_ffi::virtual_host
