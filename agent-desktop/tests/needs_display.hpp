// Tests that need a display: without one a developer's plain ctest run skips them, while the ci
// preset's build (which CI runs) and any run with CI set fail them, so that a window test that
// did not run never counts as passed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace vandrelix::shell_tests {

inline bool display_is_required() {
#ifdef VANDRELIX_REQUIRE_DISPLAY
  return true;
#else
  return std::getenv("CI") != nullptr;
#endif
}

}  // namespace vandrelix::shell_tests

#define SKIP_OR_FAIL_WITHOUT_DISPLAY()                                                          \
  do {                                                                                          \
    if (!std::getenv("DISPLAY")) {                                                              \
      if (::vandrelix::shell_tests::display_is_required())                                      \
        FAIL() << "no display, and this run needs one: run under xvfb-run (as scripts/test does)"; \
      GTEST_SKIP() << "no display; run under xvfb-run";                                         \
    }                                                                                           \
  } while (false)
