// A conversion's input and output rates, named the way the resampler tests
// label their cases.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

struct Rates {
  std::uint32_t in;
  std::uint32_t out;
  double ratio() const { return static_cast<double>(out) / static_cast<double>(in); }
};

inline std::string rates_name(const Rates& r) { return std::to_string(r.in) + "->" + std::to_string(r.out); }

}  // namespace test_support
