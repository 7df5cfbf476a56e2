// Wall-clock time for stored stamps, and the Timings value that holds every duration the program
// waits for. Each area adds its group of durations here with the product's values as defaults;
// tests shorten them, and one test pins the defaults.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace vandrelix::support {

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock before the epoch.
std::uint64_t unix_time_ms();

struct Timings {
  using ms = std::chrono::milliseconds;

  // Time-outs of the update HTTP clients, per flow; a flow without a value sets none.
  struct UpdateClient {
    ms check_total{10'000};
    ms patch_connect{15'000};
    ms patch_keepalive{15'000};
    ms patch_read{20'000};
    ms patch_total{180'000};
    ms full_connect{15'000};
    ms full_keepalive{15'000};
    ms full_read{30'000};
  } update_client;

  // The life of a runtime child: its exit watch, the grace of a stop, and the start-up wait.
  struct Runtime {
    ms exit_watch{1'000};
    ms stop_grace{60'000};
    ms readiness_deadline{90'000};
    ms status_poll{100};
    ms readiness_probe{250};
    // Between readiness probes of a runtime that did not listen yet: how often its listener is
    // looked for, so that the next probe goes out as soon as it listens; more often in the first
    // moments of the wait, when a runtime that comes up quickly starts listening.
    ms listener_check{2};
    std::chrono::microseconds listener_check_early{250};
    ms listener_check_early_span{20};
    // How long the end of a failed child waits for the last of its error output to be read.
    ms stderr_drain{500};
  } runtime;

  // The package download's waits before the second, third and fourth attempt at one URL.
  struct PackageDownload {
    std::array<ms, 3> retry_pauses{ms{400}, ms{800}, ms{1'600}};
  } package_download;

  // Waits before the 2nd to the 11th attempt of a patch-folder rename that another process
  // holds open (about 9.35 s in all).
  struct PatchInstall {
    std::array<ms, 10> rename_retry_delays{ms{50},  ms{100},  ms{200},  ms{300},  ms{500},
                                           ms{700}, ms{1000}, ms{1500}, ms{2000}, ms{3000}};
  } patch_install;
};

}  // namespace vandrelix::support
