/*
 * Converts the 8-item signal tuple from Python into a host Signal and lets Python sample one back.
 * to_signal checks every item in order before it picks a factory by kind, so items the chosen kind
 * ignores are still validated. signal_values evaluates the signal frame by frame and channel by
 * channel into bytes of interleaved float32.
 */
#include "virtual_host/signal.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/call_guard.hpp"
#include "binding/py_ref.hpp"
#include "virtual_host/values.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::PyRef;
using binding::ValueName;
using Kind = host::Signal::Kind;

constexpr Named<Kind> SIGNAL_KINDS[] = {
    {"silence", Kind::Silence},
    {"sine", Kind::Sine},
    {"ramp", Kind::Ramp},
    {"samples", Kind::Samples},
};

// For argument 'signal' and index 5, this produces a name whose text refers to 'signal[5]'.
ValueName item_name(const ValueName& name, int index) {
  return ValueName{name.function, name.what + "[" + std::to_string(index) + "]"};
}

// Only native float32 is read as samples: a buffer of any other element type
// would be reinterpreted, not converted.
bool is_native_f32(const char* format) {
  if (format == nullptr) return false;
  std::string_view text(format);
  // Plain 'f', '=' and '@' all mean native order. An explicit '<' or '>' is accepted only when it
  // matches the machine.
  if (text == "f" || text == "=f" || text == "@f") return true;
  const bool little = std::endian::native == std::endian::little;
  return text == (little ? "<f" : ">f");
}

std::optional<std::vector<float>> to_samples(PyObject* value, const ValueName& name) {
  if (PyObject_CheckBuffer(value) == 0) {
    binding::raise_wrong_type(name, "a buffer of float32", value);
    return std::nullopt;
  }
  Py_buffer view;
  // Requiring C-contiguous layout lets the copy below treat the buffer as one flat run of bytes. A
  // non-contiguous export fails here with the exporter's exception.
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return std::nullopt;
  std::optional<std::vector<float>> samples;
  if (view.itemsize == 4 && is_native_f32(view.format)) {
    // The element count is len/4, so a 12-byte buffer yields three floats. An empty buffer yields
    // an empty vector rather than a failure.
    samples.emplace(static_cast<std::size_t>(view.len) / sizeof(float));
    std::memcpy(samples->data(), view.buf, samples->size() * sizeof(float));
  } else {
    const std::string message = name.text() + " must hold native float32 values, not items of format '" +
                                (view.format == nullptr ? "B" : view.format) + "'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
  }
  // The view is released on both paths. samples stays empty when the format was refused, and that
  // is how failure is reported.
  PyBuffer_Release(&view);
  return samples;
}

}  // namespace

std::optional<host::Signal> to_signal(PyObject* value, const ValueName& name) {
  if (!PyTuple_Check(value) || PyTuple_Size(value) != 8) {
    binding::raise_wrong_type(name, "a signal tuple of 8 items", value);
    return std::nullopt;
  }
  auto kind = to_named(PyTuple_GetItem(value, 0), item_name(name, 0), SIGNAL_KINDS);
  if (!kind) return std::nullopt;
  auto frequency = to_f64(PyTuple_GetItem(value, 1), item_name(name, 1));
  if (!frequency) return std::nullopt;
  auto amplitude = binding::to_f32(PyTuple_GetItem(value, 2), item_name(name, 2));
  if (!amplitude) return std::nullopt;
  auto start = binding::to_f32(PyTuple_GetItem(value, 3), item_name(name, 3));
  if (!start) return std::nullopt;
  auto step = binding::to_f32(PyTuple_GetItem(value, 4), item_name(name, 4));
  if (!step) return std::nullopt;
  PyObject* samples_arg = PyTuple_GetItem(value, 5);
  std::vector<float> samples;
  // None leaves samples empty. Only the 'samples' kind uses them, yet a given buffer is checked
  // whatever the kind.
  if (samples_arg != Py_None) {
    auto read = to_samples(samples_arg, item_name(name, 5));
    if (!read) return std::nullopt;
    samples = std::move(*read);
  }
  auto channels = binding::to_u32(PyTuple_GetItem(value, 6), item_name(name, 6));
  if (!channels) return std::nullopt;
  auto loop = binding::to_bool(PyTuple_GetItem(value, 7), item_name(name, 7));
  if (!loop) return std::nullopt;

  switch (*kind) {
    case Kind::Silence:
      return host::Signal::silence();
    case Kind::Sine:
      return host::Signal::sine(*frequency, *amplitude);
    case Kind::Ramp:
      return host::Signal::ramp(*start, *step);
    case Kind::Samples:
      return host::Signal::given(std::move(samples), *channels, *loop);
  }
  return host::Signal::silence();
}

PyObject* signal_values(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "signal_values";
    PyObject* signal_arg = nullptr;
    PyObject* first_arg = nullptr;
    PyObject* frames_arg = nullptr;
    PyObject* channels_arg = nullptr;
    PyObject* rate_arg = nullptr;
    if (PyArg_UnpackTuple(args, fn, 5, 5, &signal_arg, &first_arg, &frames_arg, &channels_arg, &rate_arg) == 0) {
      return nullptr;
    }
    auto signal = to_signal(signal_arg, ValueName::argument(fn, "signal"));
    if (!signal) return nullptr;
    auto first = binding::to_u64(first_arg, ValueName::argument(fn, "first_frame"));
    if (!first) return nullptr;
    auto frames = binding::to_u32(frames_arg, ValueName::argument(fn, "frames"));
    if (!frames) return nullptr;
    auto channels = binding::to_u32(channels_arg, ValueName::argument(fn, "channels"));
    if (!channels) return nullptr;
    auto rate = to_f64(rate_arg, ValueName::argument(fn, "sample_rate"));
    if (!rate) return nullptr;

    // The product is computed in size_t so it cannot wrap in 32 bits. For example, 48000 frames of
    // 2 channels gives 96000 floats, or 384000 bytes.
    const std::size_t count = std::size_t{*frames} * *channels;
    // A nullptr source creates an uninitialised bytes object of the right size, which the loop
    // fills in place before the object is returned.
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(float))));
    if (!bytes) return nullptr;
    char* out = PyBytes_AsString(bytes.get());
    if (out == nullptr) return nullptr;
    for (std::uint32_t f = 0; f < *frames; ++f) {
      for (std::uint32_t c = 0; c < *channels; ++c) {
        const float sample = signal->value(*first + f, c, *rate);
        // Sample (f, c) goes to index f*channels+c, so with 2 channels, frame 3 channel 1 lands at
        // float 7.
        std::memcpy(out + (std::size_t{f} * *channels + c) * sizeof(float), &sample, sizeof sample);
      }
    }
    return bytes.release();
  });
}

}  // namespace python_ffi::virtual_host
