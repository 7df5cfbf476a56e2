// Stopping N running fake runtimes at once through stop_all_instances, against the runtimes' own
// exit and against a bare stop of the same children in the same run: close every child's
// standard input, then wait for each (the anchor). Each fake honours the end of its standard input
// and records, on the monotonic clock it shares with us, when it saw that end ("stdin_eof") and
// when it was about to return from main ("exit"). Every iteration starts the children twice: once
// for the product's stop, once for the bare one, in alternating order. Counters (means over the
// iterations, milliseconds):
//   stop_ms           stop_all_instances from call to return (also the iteration time)
//   anchor_ms         the bare close-and-wait over children started the same way
//   ratio_to_anchor   stop_ms / anchor_ms: 1 is a stop that costs nothing beyond the bare one
//   fake_exit_ms      from the call to the last fake's "exit" record
//   fake_own_ms       the longest time one fake took from seeing the end of its input to "exit"
//   after_exit_ms     from the last fake's "exit" record to the return of the stop
//   ratio             stop_ms / fake_exit_ms: 1 is a stop bounded by the runtimes' own exit
// A runtime killed instead of ending by itself has no "exit" record; `killed` counts those.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// The anchor: takes every child out of its slot, closes each one's input, then waits for each.
double bare_close_and_wait_ms(bench::FakeRuntimeInstances& instances) {
  std::vector<manager::RuntimeChild> children;
  for (const auto& process : instances.manager().all_runtimes()) {
    auto child = process->child_slot.with([](std::optional<manager::RuntimeChild>& slot) { return std::exchange(slot, std::nullopt); });
    if (child) children.push_back(std::move(*child));
  }
  const std::int64_t called = steady_ns();
  for (auto& child : children) child.process.close_stdin();
  for (auto& child : children) (void)child.process.wait();
  const std::int64_t returned = steady_ns();
  for (const auto& process : instances.manager().all_runtimes()) process->phase.set(manager::InstancePhase::stopped);
  return ms_between(called, returned);
}

void BM_StopAllInstances(benchmark::State& state) {
  bench::FakeRuntimeInstances instances(static_cast<std::size_t>(state.range(0)));
  double stop_ms = 0, anchor_ms = 0, fake_exit_ms = 0, fake_own_ms = 0, after_exit_ms = 0;
  std::int64_t killed = 0, rounds = 0;
  for (auto _ : state) {
    auto anchor = [&] {
      if (!start_children(instances)) return false;
      anchor_ms += bare_close_and_wait_ms(instances);
      return true;
    };
    if (rounds % 2 == 1 && !anchor()) {
      state.SkipWithError("a fake runtime did not start");
      return;
    }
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
    if (rounds % 2 == 0 && !anchor()) {
      state.SkipWithError("a fake runtime did not start");
      return;
    }
    ++rounds;
  }
  const double n = static_cast<double>(std::max<std::int64_t>(rounds, 1));
  state.counters["stop_ms"] = stop_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["ratio_to_anchor"] = anchor_ms > 0 ? stop_ms / anchor_ms : 0;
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
