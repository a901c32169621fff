// Conversions the control functions share beyond the binding's: names of host
// settings, faults, wide integers and timeouts, and the pieces of the
// dictionaries that report records. A converter returns nothing with the
// Python exception set on failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/convert.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/python.hpp"
#include "tessaro_platform/virtual_host.hpp"

namespace python_ffi::virtual_host {

namespace host = tessaro_platform::virtual_host;

template <typename Enum>
struct Named {
  std::string_view name;
  Enum value;
};

// Runs `work` on the host with the interpreter lock released: a host call may
// wait for the host's lock, for its threads or for a hang to be released.
template <typename Work>
auto on_host(Work&& work) {
  return binding::without_gil([&] { return work(host::VirtualHost::instance()); });
}

// Sets "{name} must be one of 'a', 'b', not 'c'" as a ValueError.
void raise_unknown_name(const binding::ValueName& name, std::string_view given,
                        std::span<const std::string_view> known);

template <typename Enum, std::size_t N>
std::optional<Enum> to_named(PyObject* value, const binding::ValueName& name, const Named<Enum> (&names)[N]) {
  auto given = binding::to_string(value, name);
  if (!given) return std::nullopt;
  for (const auto& entry : names) {
    if (entry.name == *given) return entry.value;
  }
  std::string_view known[N];
  for (std::size_t i = 0; i < N; ++i) known[i] = names[i].name;
  raise_unknown_name(name, *given, known);
  return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view name_of(Enum value, const Named<Enum> (&names)[N]) {
  for (const auto& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return "unknown";
}

std::optional<double> to_f64(PyObject* value, const binding::ValueName& name);
std::optional<std::int64_t> to_i64(PyObject* value, const binding::ValueName& name);
// None or a device id, stored in `id`; false on failure.
bool to_optional_u32(PyObject* value, const binding::ValueName& name, std::optional<std::uint32_t>& id);
// Milliseconds, capped where a wait would overflow the clock.
std::optional<std::chrono::milliseconds> to_timeout(PyObject* value, const binding::ValueName& name);
// A fault as the tuple (kind, status, description, delay_ms), kind one of
// "succeed", "fail", "hang", "delay".
std::optional<host::Action> to_action(PyObject* value, const binding::ValueName& name);

// Record pieces: each returns a new reference, or nullptr with the error set.
PyObject* text(std::string_view value);
PyObject* boolean(bool value);
PyObject* unsigned_number(std::uint64_t value);
PyObject* signed_number(std::int64_t value);
// Stores `value` (a new reference, or nullptr) under `key`; false on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value);

}  // namespace python_ffi::virtual_host
