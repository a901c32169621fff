#include "module/asr_callback.hpp"

#include <cstdio>
#include <span>
#include <system_error>
#include <utility>

#include "backend/intentional_leak.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "binding/thread_exit.hpp"
#include "module/chunk_array.hpp"

namespace python_ffi::module {
namespace {

using binding::AttachedThread;
using binding::call_python;
using binding::PyRef;
using core_engine::engine::Receiver;

// Prints the pending exception with its traceback, as Python's own error
// printing does, without exiting on SystemExit.
void print_pending_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // Writing to sys.stderr runs Python code.
  call_python([&] {
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  });
}

// Calls the callable with one chunk; false when no array could be made,
// which ends the worker's deliveries.
bool deliver(PyObject* callable, ChunkArrayFactory& arrays, const AsrWorkerPayload& payload) {
  PyRef array = PyRef::steal(std::visit(
      [&arrays](const auto& samples) { return arrays.make(std::span(samples.data(), samples.size())); },
      payload.samples));
  if (!array) {
    print_pending_exception();
    return false;
  }
  PyRef input_id = PyRef::steal(
      PyUnicode_FromStringAndSize(payload.input_id.data(), static_cast<Py_ssize_t>(payload.input_id.size())));
  PyRef frames = PyRef::steal(PyLong_FromUnsignedLongLong(payload.frames));
  if (!input_id || !frames) {
    print_pending_exception();
    return true;
  }
  PyRef result = PyRef::steal(call_python(
      [&] { return PyObject_CallFunctionObjArgs(callable, input_id.get(), frames.get(), array.get(), nullptr); }));
  if (!result) print_pending_exception();
  return true;
}

void run_callback_worker(Receiver<AsrWorkerPayload> receiver, PyObject* callable,
                         std::shared_ptr<std::atomic<bool>> finished) {
  // Python objects live here as raw pointers on purpose: they may only be
  // released with the lock held, which the end of this function takes.
  auto* arrays = new ChunkArrayFactory();
  bool delivering = true;
  for (;;) {
    auto payload = receiver.receive();
    if (!payload) break;  // queue drained and sender gone
    if (!delivering) continue;
    AttachedThread attached;
    if (!attached) continue;  // the interpreter is going away
    delivering = deliver(callable, *arrays, payload.value());
  }
  {
    AttachedThread attached;
    if (attached) {
      delete arrays;
      binding::ThreadHeldReferences::release(callable);
    } else {
      // Without an interpreter both are left to the process's end.
      backend::mark_intentional_leak(arrays);
    }
  }
  finished->store(true);
}

}  // namespace

std::unique_ptr<PythonAsrCallback> PythonAsrCallback::spawn(PyObject* callable, std::size_t queue_capacity) {
  std::unique_ptr<PythonAsrCallback> callback(new PythonAsrCallback());
  auto [sender, receiver] = core_engine::engine::make_channel<AsrWorkerPayload>(queue_capacity);
  callback->worker_finished_ = std::make_shared<std::atomic<bool>>(false);
  try {
    callback->worker_.emplace(run_callback_worker, std::move(receiver), callable, callback->worker_finished_);
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "failed to spawn thread");
  }
  callback->sender_.emplace(std::move(sender));
  return callback;
}

PythonAsrCallback::~PythonAsrCallback() {
  sender_.reset();
  if (!worker_) return;
  const auto deadline = std::chrono::steady_clock::now() + CALLBACK_WORKER_EXIT_WAIT;
  while (!worker_finished_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(CALLBACK_WORKER_EXIT_POLL);
  }
  if (worker_finished_->load()) {
    worker_->join();
    return;
  }
  std::fputs(
      "tessaro: ASR callback worker thread did not exit within 500ms; detaching to avoid blocking shutdown\n",
      stderr);
  worker_->detach();
}

bool PythonAsrCallback::on_chunk(const core_engine::outputs::asr_sink::AsrChunk& chunk) {
  if (!sender_) return false;
  AsrWorkerPayload payload;
  std::visit(
      [&payload](auto samples) {
        using Sample = typename decltype(samples)::element_type;
        payload.samples = std::vector<std::remove_const_t<Sample>>(samples.begin(), samples.end());
      },
      chunk.samples);
  payload.input_id = std::string(chunk.input_id);
  payload.frames = chunk.frames;
  // A full queue or a finished worker drops the chunk.
  return sender_->try_send(std::move(payload)).ok();
}

}  // namespace python_ffi::module
