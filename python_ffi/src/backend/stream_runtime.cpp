#include "backend/stream_runtime.hpp"

namespace python_ffi::backend {
namespace {

struct StopOrder {
  int operator()(const std::unique_ptr<SyntheticSource>& /*source*/) const { return 2; }
};

}  // namespace

int stop_order_key(const StreamRuntime& runtime) { return std::visit(StopOrder{}, runtime); }

}  // namespace python_ffi::backend
