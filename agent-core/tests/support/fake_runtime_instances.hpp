// Instances over the fake runtime for the process tests, with timings short enough for tests.
#pragma once

#include <chrono>

#include "fake_runtime_registry.hpp"
#include "support/clock.hpp"

namespace vandrelix::testing {

inline support::Timings fast_runtime_timings() {
  using namespace std::chrono_literals;
  support::Timings t;
  t.runtime.exit_watch = 50ms;
  t.runtime.stop_grace = 2s;
  t.runtime.readiness_deadline = 20s;
  t.runtime.status_poll = 20ms;
  t.runtime.readiness_probe = 20ms;
  return t;
}

}  // namespace vandrelix::testing
