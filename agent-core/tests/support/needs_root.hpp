// Cases that act as a second user of the machine (a folder or a server of `nobody`) need root to
// become or to give to that user. For a developer who is not root they are skipped; where the
// whole suite must run (the ci preset's build, or any run with CI set) one that cannot run fails,
// so that a case that did not run never counts as passed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace vandrelix::testing {

inline bool root_is_required() {
#ifdef VANDRELIX_REQUIRE_ROOT
  return true;
#else
  return std::getenv("CI") != nullptr;
#endif
}

}  // namespace vandrelix::testing

#define SKIP_OR_FAIL_UNLESS_ROOT()                                                  \
  do {                                                                              \
    if (::geteuid() != 0) {                                                         \
      if (::vandrelix::testing::root_is_required())                                 \
        FAIL() << "this case acts as a second user (nobody) and this run needs it " \
                  "to run: run it as root (as CI does)";                            \
      GTEST_SKIP() << "needs root: it acts as a second user (nobody)";              \
    }                                                                               \
  } while (false)
