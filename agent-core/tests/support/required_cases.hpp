// Cases that need what a developer's machine may lack: a display (the window tests) or root (the
// cases that act as a second user of the machine, `nobody`, whom only root can become or give a
// folder to). Without it a developer's plain ctest run skips them; where the whole suite must run
// (the ci preset's build, or any run with CI set) one that cannot run fails, so that a case that
// did not run never counts as passed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace vandrelix::testing {

inline bool every_case_must_run() {
#ifdef VANDRELIX_REQUIRE_ALL_CASES
  return true;
#else
  return std::getenv("CI") != nullptr;
#endif
}

}  // namespace vandrelix::testing

#define SKIP_OR_FAIL_UNLESS(available, skip_message, fail_message)  \
  do {                                                              \
    if (!(available)) {                                             \
      if (::vandrelix::testing::every_case_must_run())              \
        FAIL() << fail_message;                                     \
      GTEST_SKIP() << skip_message;                                 \
    }                                                               \
  } while (false)

#define SKIP_OR_FAIL_WITHOUT_DISPLAY()                                   \
  SKIP_OR_FAIL_UNLESS(std::getenv("DISPLAY") != nullptr,                 \
                      "no display; run under xvfb-run",                  \
                      "no display, and this run needs one: run under "   \
                      "xvfb-run (as scripts/test does)")

#define SKIP_OR_FAIL_UNLESS_ROOT()                                                  \
  SKIP_OR_FAIL_UNLESS(::geteuid() == 0, "needs root: it acts as a second user (nobody)", \
                      "this case acts as a second user (nobody) and this run needs it "  \
                      "to run: run it as root (as CI does)")
