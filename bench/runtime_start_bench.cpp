// Start to running of N instantly ready fake runtimes, each started by start_instance on a thread
// of its own at the same moment, against the time the fake takes to listen. The fakes keep their
// connections open for further requests, as an HTTP/1.1 server does. The fake records, on
// the monotonic clock it shares with us, when its main began ("start"), when its port took
// connections ("listening") and when it answered a readiness probe ready (a "/health" request
// with the result "ready"). Counters (means over instances and iterations, milliseconds):
//   start_ms          start_instance from call to return: ready, network setting and files folder
//   ready_ms          from the call to the fake answering its first ready probe
//   listen_ms         from the call to the fake listening (the spawn included)
//   own_listen_ms     from the fake's main to its listening: its own time to listen
//   ready_ratio       ready_ms / listen_ms: 1 is a runtime probed the moment it listens
//   start_ratio       start_ms / listen_ms
//   probe_lag_ms      from the fake listening to its first ready answer; probe_lag_max_ms the
//                     worst one seen: near a probe period when the probe before it came too early
//   waited_share      the share of instances whose ready answer came more than half a probe
//                     period after they listened, i.e. that waited for the next probe
//   ready_probes      probes the fake answered, per instance (refused connections are not seen)
//   action_connections connections the start's action calls came on, per instance
// The iteration time is the slowest instance's start_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "fake_runtime_instances.hpp"
#include "manager/startup_sequence.hpp"

namespace {

using namespace vandrelix;
using bench::ms_between;
using bench::steady_ns;

struct Outcome {
  std::int64_t called = 0;
  std::int64_t returned = 0;
  bool ok = false;
};

void BM_StartToRunning(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  bench::FakeRuntimeInstances instances(count);
  for (const auto& id : instances.ids()) bench::fake::write_script(instances.instance_dir(id), {{"keep_connections", true}});
  double start_ms = 0, ready_ms = 0, listen_ms = 0, own_listen_ms = 0, probes = 0, lag_ms = 0, lag_max_ms = 0, waited = 0,
         action_connections = 0;
  const double half_period_ms = static_cast<double>(support::Timings{}.runtime.readiness_probe.count()) / 2;
  std::int64_t samples = 0;
  for (auto _ : state) {
    manager::stop_all_instances(instances.manager());
    instances.clear_records();

    std::vector<Outcome> outcomes(count);
    std::latch go(static_cast<std::ptrdiff_t>(count));
    {
      std::vector<std::jthread> starters;
      for (std::size_t i = 0; i < count; ++i) {
        starters.emplace_back([&, i] {
          go.arrive_and_wait();
          outcomes[i].called = steady_ns();
          outcomes[i].ok = manager::start_instance(instances.manager(), instances.ids()[i], instances.network()).has_value();
          outcomes[i].returned = steady_ns();
        });
      }
    }

    double slowest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& o = outcomes[i];
      const auto& id = instances.ids()[i];
      if (!o.ok) {
        state.SkipWithError(("instance " + id + " did not start").c_str());
        return;
      }
      std::int64_t ready = 0;
      std::size_t answered = 0;
      std::set<int> action_ports;
      for (const auto& r : bench::fake::records_of(instances.instance_dir(id), "request")) {
        if (r.value("path", "") == "/api/actions/execute") action_ports.insert(r.value("peer_port", -1));
        if (r.value("path", "") != "/health") continue;
        ++answered;
        if (ready == 0 && r.value("result", "") == "ready") ready = r.value("steady_ns", std::int64_t{0});
      }
      std::int64_t listening = instances.first_record_ns(id, "listening");
      std::int64_t began = instances.first_record_ns(id, "start");
      start_ms += ms_between(o.called, o.returned);
      ready_ms += ms_between(o.called, ready);
      listen_ms += ms_between(o.called, listening);
      own_listen_ms += ms_between(began, listening);
      probes += static_cast<double>(answered);
      action_connections += static_cast<double>(action_ports.size());
      lag_ms += ms_between(listening, ready);
      lag_max_ms = std::max(lag_max_ms, ms_between(listening, ready));
      if (ms_between(listening, ready) > half_period_ms) ++waited;
      slowest = std::max(slowest, ms_between(o.called, o.returned));
      ++samples;
    }
    state.SetIterationTime(slowest / 1e3);
  }
  const double n = static_cast<double>(std::max<std::int64_t>(samples, 1));
  state.counters["start_ms"] = start_ms / n;
  state.counters["ready_ms"] = ready_ms / n;
  state.counters["listen_ms"] = listen_ms / n;
  state.counters["own_listen_ms"] = own_listen_ms / n;
  state.counters["ready_ratio"] = listen_ms > 0 ? ready_ms / listen_ms : 0;
  state.counters["start_ratio"] = listen_ms > 0 ? start_ms / listen_ms : 0;
  state.counters["probe_lag_ms"] = lag_ms / n;
  state.counters["probe_lag_max_ms"] = lag_max_ms;
  state.counters["waited_share"] = waited / n;
  state.counters["ready_probes"] = probes / n;
  state.counters["action_connections"] = action_connections / n;
}

BENCHMARK(BM_StartToRunning)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToRunning)->Arg(10)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
