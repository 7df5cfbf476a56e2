// Release notes to plain text for a body of the summary's largest size (256 KiB) made of "<" that
// no ">" closes, against a body of the same size holding no "<" at all, in the same run. The
// counter "ratio" is the unclosed body's time over the plain body's: it stays a small constant
// when each "<" costs the same whatever follows it, and grows with the size when every "<"
// searches the rest of the body again.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "patch/version_summary.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t body_size = 262'144;

double seconds_for(const std::string& body) {
  auto start = Clock::now();
  std::string text = vandrelix::patch::release_notes_to_text(body);
  benchmark::DoNotOptimize(text);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UnclosedAnglesVersusPlainText(benchmark::State& state) {
  // Words between the "<", so the line work after the tags is alike for both bodies.
  std::string unclosed, plain;
  while (unclosed.size() < body_size) {
    unclosed += "<ab ";
    plain += "xab ";
  }
  double unclosed_total = 0, plain_total = 0;
  for (auto _ : state) {
    unclosed_total += seconds_for(unclosed);
    plain_total += seconds_for(plain);
  }
  state.counters["unclosed_ms"] = unclosed_total * 1000 / static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_total * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = unclosed_total / plain_total;
}
BENCHMARK(BM_UnclosedAnglesVersusPlainText)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
