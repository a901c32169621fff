// The main of the suites that run native sources against the virtual host:
// the process asks for it before any test runs, as a program under test would.
#include <gtest/gtest.h>

#include <cstdio>

#include "tessaro_platform/host.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const auto refused = tessaro_platform::select_host(tessaro_platform::HostKind::Virtual)) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
