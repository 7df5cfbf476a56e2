// Stopping N running fake runtimes at once through stop_all_instances, against the runtimes' own
// exit. Each fake honours the end of its standard input and records, on the monotonic clock it
// shares with us, when it saw that end ("stdin_eof") and when it was about to return from main
// ("exit"). Counters (means over the iterations, milliseconds):
//   stop_ms           stop_all_instances from call to return (also the iteration time)
//   fake_exit_ms      from the call to the last fake's "exit" record
//   fake_own_ms       the longest time one fake took from seeing the end of its input to "exit"
//   after_exit_ms     from the last fake's "exit" record to the return of the stop
//   ratio             stop_ms / fake_exit_ms: 1 is a stop bounded by the runtimes' own exit
// A runtime killed instead of ending by itself has no "exit" record; `killed` counts those.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>

#include "fake_runtime_instances.hpp"
#include "manager/runtime_start.hpp"

namespace {

using namespace vandrelix;
using bench::ms_between;
using bench::steady_ns;

// Starts every instance's child and waits until each serves its port.
bool start_children(bench::FakeRuntimeInstances& instances) {
  instances.clear_records();
  for (const auto& id : instances.ids()) {
    auto registration = instances.manager().registry().find_registration(id);
    if (!registration) return false;
    auto process = instances.manager().get_or_create_runtime(*registration);
    if (!process) return false;
    std::lock_guard start_stop((*process)->start_stop_lock);
    if (!manager::spawn_runtime_process(*process)) return false;
  }
  for (const auto& id : instances.ids()) {
    if (bench::fake::wait_for_records(instances.instance_dir(id), "listening").empty()) return false;
  }
  return true;
}

void BM_StopAllInstances(benchmark::State& state) {
  bench::FakeRuntimeInstances instances(static_cast<std::size_t>(state.range(0)));
  double stop_ms = 0, fake_exit_ms = 0, fake_own_ms = 0, after_exit_ms = 0;
  std::int64_t killed = 0, rounds = 0;
  for (auto _ : state) {
    if (!start_children(instances)) {
      state.SkipWithError("a fake runtime did not start");
      return;
    }
    const std::int64_t called = steady_ns();
    manager::stop_all_instances(instances.manager());
    const std::int64_t returned = steady_ns();
    state.SetIterationTime(static_cast<double>(returned - called) / 1e9);

    std::int64_t last_exit = called;
    double own = 0;
    for (const auto& id : instances.ids()) {
      std::int64_t exit = instances.first_record_ns(id, "exit");
      std::int64_t eof = instances.first_record_ns(id, "stdin_eof");
      if (exit == 0 || eof == 0) {
        ++killed;
        continue;
      }
      last_exit = std::max(last_exit, exit);
      own = std::max(own, ms_between(eof, exit));
    }
    stop_ms += ms_between(called, returned);
    fake_exit_ms += ms_between(called, last_exit);
    fake_own_ms += own;
    after_exit_ms += ms_between(last_exit, returned);
    ++rounds;
  }
  const double n = static_cast<double>(std::max<std::int64_t>(rounds, 1));
  state.counters["stop_ms"] = stop_ms / n;
  state.counters["fake_exit_ms"] = fake_exit_ms / n;
  state.counters["fake_own_ms"] = fake_own_ms / n;
  state.counters["after_exit_ms"] = after_exit_ms / n;
  state.counters["ratio"] = fake_exit_ms > 0 ? stop_ms / fake_exit_ms : 0;
  state.counters["killed"] = static_cast<double>(killed);
}

BENCHMARK(BM_StopAllInstances)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopAllInstances)->Arg(20)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
