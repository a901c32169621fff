/*
 * Exposes the virtual host's displays, applications, content fetch, sample-buffer layout, stream
 * faults and stream records to Python as module functions. Each public function runs inside
 * binding::guarded and unpacks a fixed number of positional arguments. It converts them one by one
 * in order and returns nullptr at the first failure, so the host is reached through on_host only
 * after every argument has converted. Enum arguments and results go through the Named tables,
 * which pair a Python string with an enum value for to_named and name_of. Stream records come back
 * from the host as a vector and are turned into dicts only after the on_host call returns.
 */
#include "virtual_host/capture.hpp"

#include <string>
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
using tessaro_platform::screen_capture::OutputType;
using FetchKind = host::ContentFetch::Kind;
using StreamState = host::StreamRecord::State;
using FilterKind = host::StreamRecord::FilterKind;

// Python names accepted for set_content_fetch's kind; to_named refuses any string outside these
// four.
constexpr Named<FetchKind> FETCH_KINDS[] = {
    {"succeed", FetchKind::Succeed},
    {"fail", FetchKind::Fail},
    {"never_answer", FetchKind::NeverAnswer},
    {"answer_with_nothing", FetchKind::AnswerWithNothing},
};

// Used in both directions: set_sample_buffer_layout parses output_type with it, and to_dict uses
// it to name a record's output type.
constexpr Named<OutputType> OUTPUT_TYPES[] = {
    {"audio", OutputType::Audio},
    {"screen", OutputType::Screen},
};

// Used only for output in this file: name_of turns a record's state into one of these strings
// under the "state" key.
constexpr Named<StreamState> STREAM_STATES[] = {
    {"created", StreamState::Created},
    {"capturing", StreamState::Capturing},
    {"stopped", StreamState::Stopped},
    {"stopped_with_error", StreamState::StoppedWithError},
};

// Also used only for output, naming a record's filter under the "filter" key.
constexpr Named<FilterKind> FILTER_KINDS[] = {
    {"display", FilterKind::Display},
    {"display_including_applications", FilterKind::DisplayIncludingApplications},
};

// Builds the name used in error reports for one element. Names nest, so item 4 of the plane at
// index 2 of "planes" becomes "planes[2]" and then "planes[2][4]".
ValueName item_name(const ValueName& name, std::size_t index) {
  return ValueName{name.function, name.what + "[" + std::to_string(index) + "]"};
}

// Converts one 6-item tuple into a Plane, reading fields in the order number_channels,
// frames_short, null_data, zero_length, extra_bytes, misaligned.
std::optional<host::Plane> to_plane(PyObject* value, const ValueName& name) {
  // Tuple subclasses pass PyTuple_Check. Lists, and tuples of any other length, are rejected
  // before any item is read, which keeps the PyTuple_GetItem calls below within bounds.
  if (!PyTuple_Check(value) || PyTuple_Size(value) != 6) {
    binding::raise_wrong_type(name, "a plane tuple of 6 items", value);
    return std::nullopt;
  }
  host::Plane plane;
  // PyTuple_GetItem returns a borrowed reference, so nothing here needs releasing. Conversion
  // stops at the first item that fails.
  auto channels = binding::to_u32(PyTuple_GetItem(value, 0), item_name(name, 0));
  if (!channels) return std::nullopt;
  plane.number_channels = *channels;
  auto short_by = binding::to_u32(PyTuple_GetItem(value, 1), item_name(name, 1));
  if (!short_by) return std::nullopt;
  plane.frames_short = *short_by;
  auto null_data = binding::to_bool(PyTuple_GetItem(value, 2), item_name(name, 2));
  if (!null_data) return std::nullopt;
  plane.null_data = *null_data;
  auto zero_length = binding::to_bool(PyTuple_GetItem(value, 3), item_name(name, 3));
  if (!zero_length) return std::nullopt;
  plane.zero_length = *zero_length;
  auto extra = binding::to_u32(PyTuple_GetItem(value, 4), item_name(name, 4));
  if (!extra) return std::nullopt;
  plane.extra_bytes = *extra;
  auto misaligned = binding::to_bool(PyTuple_GetItem(value, 5), item_name(name, 5));
  if (!misaligned) return std::nullopt;
  plane.misaligned = *misaligned;
  return plane;
}

// Converts a list of plane tuples. An empty list yields an empty vector and is not an error.
std::optional<std::vector<host::Plane>> to_planes(PyObject* value, const ValueName& name) {
  // Only lists and list subclasses are accepted; a tuple of planes is refused here.
  if (!PyList_Check(value)) {
    binding::raise_wrong_type(name, "a list of plane tuples", value);
    return std::nullopt;
  }
  const Py_ssize_t size = PyList_Size(value);
  // A negative size means PyList_Size itself failed.
  if (size < 0) return std::nullopt;
  std::vector<host::Plane> planes;
  planes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Each element is named with its index, so a bad third plane is reported as "planes[2]".
    auto plane = to_plane(PyList_GetItem(value, i), item_name(name, static_cast<std::size_t>(i)));
    if (!plane) return std::nullopt;
    planes.push_back(*plane);
  }
  return planes;
}

// Returns a new reference: None when the optional is empty, otherwise whatever convert makes of
// the value.
template <typename T, typename Convert>
PyObject* optional_value(const std::optional<T>& value, Convert convert) {
  if (!value) return Py_NewRef(Py_None);
  return convert(*value);
}

// Builds the dict returned for one stream by streams(), or nullptr on failure. Optional
// configuration fields appear as None when unset.
PyObject* to_dict(const host::StreamRecord& stream) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The pid list is built first, so a failure here returns before the dict has any keys; PyRef
  // releases whatever was already made.
  PyRef pids = PyRef::steal(PyList_New(0));
  if (!pids) return nullptr;
  for (const std::int32_t pid : stream.application_pids) {
    PyRef item = PyRef::steal(signed_number(pid));
    if (!item || PyList_Append(pids.get(), item.get()) < 0) return nullptr;
  }
  const auto& configuration = stream.configuration;
  // The || chain stops at the first failed set_item, which receives the reference produced by each
  // constructor. pids is released only when its turn comes, so if an earlier key fails, PyRef
  // still owns the list and frees it.
  if (!set_item(dict.get(), "id", unsigned_number(stream.id)) ||
      !set_item(dict.get(), "filter", text(name_of(stream.filter, FILTER_KINDS))) ||
      !set_item(dict.get(), "display_id", unsigned_number(stream.display_id)) ||
      !set_item(dict.get(), "application_pids", pids.release()) ||
      !set_item(dict.get(), "captures_audio", optional_value(configuration.captures_audio, boolean)) ||
      !set_item(dict.get(), "excludes_current_process_audio",
                optional_value(configuration.excludes_current_process_audio, boolean)) ||
      !set_item(dict.get(), "sample_rate", optional_value(configuration.sample_rate, unsigned_number)) ||
      !set_item(dict.get(), "channel_count", optional_value(configuration.channel_count, unsigned_number)) ||
      !set_item(dict.get(), "output_registered", boolean(stream.output_registered)) ||
      !set_item(dict.get(), "output_type", text(name_of(stream.output_type, OUTPUT_TYPES))) ||
      !set_item(dict.get(), "state", text(name_of(stream.state, STREAM_STATES))) ||
      !set_item(dict.get(), "released", boolean(stream.released)) ||
      !set_item(dict.get(), "buffers_delivered", unsigned_number(stream.buffers_delivered))) {
    // Returning here drops the partly filled dict through PyRef.
    return nullptr;
  }
  return dict.release();
}

}  // namespace

// Takes display_id, width and height, each converted as an unsigned 32-bit value.
PyObject* add_display(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "add_display";
    PyObject* a[3] = {};
    if (PyArg_UnpackTuple(args, fn, 3, 3, &a[0], &a[1], &a[2]) == 0) return nullptr;
    auto id = binding::to_u32(a[0], ValueName::argument(fn, "display_id"));
    if (!id) return nullptr;
    auto width = binding::to_u32(a[1], ValueName::argument(fn, "width"));
    if (!width) return nullptr;
    auto height = binding::to_u32(a[2], ValueName::argument(fn, "height"));
    if (!height) return nullptr;
    // The display is built from the three converted values only after all of them have succeeded.
    on_host([&](host::VirtualHost& vh) { vh.add_display(host::VirtualDisplay{*id, *width, *height}); });
    Py_RETURN_NONE;
  });
}

// Removes a display by display_id; what happens for an unknown id is up to the host.
PyObject* remove_display(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* id_arg = nullptr;
    if (PyArg_UnpackTuple(args, "remove_display", 1, 1, &id_arg) == 0) return nullptr;
    auto id = binding::to_u32(id_arg, ValueName::argument("remove_display", "display_id"));
    if (!id) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.remove_display(*id); });
    Py_RETURN_NONE;
  });
}

// Takes five arguments, converted in the order pid, name, bundle_id, signal, is_current_process;
// pid is signed 32-bit.
PyObject* add_application(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "add_application";
    PyObject* a[5] = {};
    if (PyArg_UnpackTuple(args, fn, 5, 5, &a[0], &a[1], &a[2], &a[3], &a[4]) == 0) return nullptr;
    host::Application application;
    auto pid = binding::to_i32(a[0], ValueName::argument(fn, "pid"));
    if (!pid) return nullptr;
    application.pid = *pid;
    auto name = binding::to_string(a[1], ValueName::argument(fn, "name"));
    if (!name) return nullptr;
    application.name = std::move(*name);
    auto bundle = binding::to_string(a[2], ValueName::argument(fn, "bundle_id"));
    if (!bundle) return nullptr;
    application.bundle_id = std::move(*bundle);
    // The signal argument goes through to_signal, which set_input_device in devices.cpp also uses.
    auto signal = to_signal(a[3], ValueName::argument(fn, "signal"));
    if (!signal) return nullptr;
    application.signal = std::move(*signal);
    auto current = binding::to_bool(a[4], ValueName::argument(fn, "is_current_process"));
    if (!current) return nullptr;
    application.is_current_process = *current;
    // The filled Application is moved into the host call, so it must not be used afterwards.
    on_host([&](host::VirtualHost& vh) { vh.add_application(std::move(application)); });
    Py_RETURN_NONE;
  });
}

// Removes an application by pid, converted as signed 32-bit like add_application's pid.
PyObject* remove_application(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* pid_arg = nullptr;
    if (PyArg_UnpackTuple(args, "remove_application", 1, 1, &pid_arg) == 0) return nullptr;
    auto pid = binding::to_i32(pid_arg, ValueName::argument("remove_application", "pid"));
    if (!pid) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.remove_application(*pid); });
    Py_RETURN_NONE;
  });
}

// Sets how the host answers content fetches: kind picks one of FETCH_KINDS, and description is
// passed along with it.
PyObject* set_content_fetch(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "set_content_fetch";
    PyObject* kind_arg = nullptr;
    PyObject* description_arg = nullptr;
    if (PyArg_UnpackTuple(args, fn, 2, 2, &kind_arg, &description_arg) == 0) return nullptr;
    auto kind = to_named(kind_arg, ValueName::argument(fn, "kind"), FETCH_KINDS);
    if (!kind) return nullptr;
    auto description = binding::to_string(description_arg, ValueName::argument(fn, "description"));
    if (!description) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.set_content_fetch(host::ContentFetch{*kind, std::move(*description)}); });
    Py_RETURN_NONE;
  });
}

// Returns the host's content_fetches() count as a Python int.
PyObject* content_fetches(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    return unsigned_number(on_host([](host::VirtualHost& vh) { return vh.content_fetches(); }));
  });
}

// The layout applies to the output type named by the first argument. planes goes through
// to_planes, so errors name the exact plane and field.
PyObject* set_sample_buffer_layout(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "set_sample_buffer_layout";
    PyObject* a[4] = {};
    if (PyArg_UnpackTuple(args, fn, 4, 4, &a[0], &a[1], &a[2], &a[3]) == 0) return nullptr;
    host::SampleBufferLayout layout;
    auto type = to_named(a[0], ValueName::argument(fn, "output_type"), OUTPUT_TYPES);
    if (!type) return nullptr;
    layout.type = *type;
    auto planes = to_planes(a[1], ValueName::argument(fn, "planes"));
    if (!planes) return nullptr;
    layout.planes = std::move(*planes);
    auto frames = binding::to_u32(a[2], ValueName::argument(fn, "frames"));
    if (!frames) return nullptr;
    layout.frames = *frames;
    auto has_list = binding::to_bool(a[3], ValueName::argument(fn, "has_buffer_list"));
    if (!has_list) return nullptr;
    layout.has_buffer_list = *has_list;
    on_host([&](host::VirtualHost& vh) { vh.set_sample_buffer_layout(std::move(layout)); });
    Py_RETURN_NONE;
  });
}

// start and stop are converted with to_action; refuse_output is a plain bool.
PyObject* set_stream_faults(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "set_stream_faults";
    PyObject* a[3] = {};
    if (PyArg_UnpackTuple(args, fn, 3, 3, &a[0], &a[1], &a[2]) == 0) return nullptr;
    host::StreamFaults faults;
    auto start = to_action(a[0], ValueName::argument(fn, "start"));
    if (!start) return nullptr;
    faults.start = std::move(*start);
    auto stop = to_action(a[1], ValueName::argument(fn, "stop"));
    if (!stop) return nullptr;
    faults.stop = std::move(*stop);
    auto refuse = binding::to_bool(a[2], ValueName::argument(fn, "refuse_output"));
    if (!refuse) return nullptr;
    faults.refuse_output = *refuse;
    on_host([&](host::VirtualHost& vh) { vh.set_stream_faults(std::move(faults)); });
    Py_RETURN_NONE;
  });
}

// stream_id is unsigned 64-bit, while code goes through to_i64 and so may be negative.
PyObject* fail_stream(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "fail_stream";
    PyObject* a[3] = {};
    if (PyArg_UnpackTuple(args, fn, 3, 3, &a[0], &a[1], &a[2]) == 0) return nullptr;
    auto stream = binding::to_u64(a[0], ValueName::argument(fn, "stream_id"));
    if (!stream) return nullptr;
    auto description = binding::to_string(a[1], ValueName::argument(fn, "description"));
    if (!description) return nullptr;
    auto code = to_i64(a[2], ValueName::argument(fn, "code"));
    if (!code) return nullptr;
    on_host([&](host::VirtualHost& vh) { vh.fail_stream(*stream, std::move(*description), *code); });
    Py_RETURN_NONE;
  });
}

// Copies the host's records out in one on_host call, then builds a list with one dict per record,
// in the order the host returned them.
PyObject* streams(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    const std::vector<host::StreamRecord> records = on_host([](host::VirtualHost& vh) { return vh.streams(); });
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const host::StreamRecord& record : records) {
      PyRef item = PyRef::steal(to_dict(record));
      // A failed dict or append returns nullptr, and PyRef frees the list along with any dicts
      // already appended.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// Returns the host's last stream id as an int, or None when the host reports none.
PyObject* last_stream(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    const auto stream = on_host([](host::VirtualHost& vh) { return vh.last_stream(); });
    if (!stream) Py_RETURN_NONE;
    return unsigned_number(*stream);
  });
}

}  // namespace python_ffi::virtual_host
