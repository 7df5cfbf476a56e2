// Wall-clock time for stored stamps, and the Timings value that holds every duration the program
// waits for. Each area adds its group of durations here with the product's values as defaults;
// tests shorten them, and one test pins the defaults.
#pragma once

#include <chrono>
#include <cstdint>

namespace vandrelix::support {

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock before the epoch.
std::uint64_t unix_time_ms();

struct Timings {
  using ms = std::chrono::milliseconds;
};

}  // namespace vandrelix::support
