// Download of a 256 MiB full package from a loopback server into the file sink, against the curl
// program fetching the same file from the same server in the same run. The counters give both
// throughputs and their ratio (ours / curl's).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "patch/package_download.hpp"
#include "scripted_package_server.hpp"

// Times two ways of fetching one package in each benchmark iteration: an in-process download
// through the product's client and sink, and a spawned curl process. Server, client and target
// directory are set up once before the loop, so their cost stays out of both timings. Each timing
// yields an empty optional on failure, and a round adds to the two sums only when both succeeded.
// The sums become the counters after the loop.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vandrelix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t package_size = 256u * 1024 * 1024;
constexpr const char* package_path = "/download/vandrelix/Vandrelix-1.2.0-win32-x64.exe";

// The i / 4093 term shifts the pattern by one every 4093 bytes, so it does not simply repeat every
// 256 bytes: byte 4093 is 164, where i * 31 alone would give 163.
std::string package_bytes() {
  std::string out(package_size, '\0');
  for (std::size_t i = 0; i < package_size; ++i) out[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
  return out;
}

// curl -s -o <file> <url>; true when it exited with 0.
bool run_curl(const std::string& url, const fs::path& file) {
  std::string out = file.string();
  const char* argv[] = {"curl", "-s", "-o", out.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns an error number rather than -1, so anything but 0 is a failure. It looks
  // curl up in PATH.
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit status, so WIFEXITED must hold before the status is
  // read.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FullPackageIntoFileSinkVersusCurl(benchmark::State& state) {
  testing::ScriptedPackageServer server;
  server.set_fallback(testing::ScriptedAnswer::whole(package_bytes()));
  // The process id keeps benchmark processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("vandrelix_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path ours_file = dir / "ours.partial";
  const fs::path curl_file = dir / "curl.partial";

  // The full package flow's client settings.
  patch::UpdateHostResolver resolver;
  support::Timings::UpdateClient timings;
  auto builder = patch::update_http_client_builder(resolver);
  builder.connect_timeout = timings.full_connect;
  builder.tcp_keepalive = timings.full_keepalive;
  builder.read_timeout = timings.full_read;
  builder.proxy_environment = support::Environment{};
  auto client = builder.build();
  if (!client) {
    state.SkipWithError("the HTTP client could not be built");
    return;
  }
  std::atomic<std::uint8_t> last_percent{0};
  patch::DownloadProgress progress = [&last_percent](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return;
    // Capped at 100 before narrowing to eight bits; 64 MiB of 256 MiB gives 25.
    auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, received * 100 / *total));
    benchmark::DoNotOptimize(last_percent.exchange(percent));
  };
  const std::vector<std::string> bases = {server.base_url()};
  const std::string url = server.base_url() + package_path;

  double ours_seconds = 0;
  double curl_seconds = 0;
  // The two take turns at going first, so neither always writes behind the other's dirty pages.
  bool curl_first = false;
  for (auto _ : state) {
    auto time_ours = [&]() -> std::optional<double> {
      auto start = Clock::now();
      auto sink = patch::FilePackageSink::create(ours_file);
      if (!sink) return std::nullopt;
      auto outcome =
          patch::download_update_package(*client, resolver, package_path, bases, *sink, progress, patch::full_package_limit);
      // The flush comes before the size check and inside the timed span, so buffered bytes count
      // as work. The sink is destroyed only after the clock has been read.
      if (outcome.kind != patch::DownloadOutcome::Kind::Completed || !sink->flush() ||
          fs::file_size(ours_file) != package_size) {
        return std::nullopt;
      }
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto time_curl = [&]() -> std::optional<double> {
      auto start = Clock::now();
      // The time covers spawning curl and waiting for its exit, not the transfer alone.
      if (!run_curl(url, curl_file) || fs::file_size(curl_file) != package_size) return std::nullopt;
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::optional<double> ours, curl;
    if (curl_first) {
      curl = time_curl();
      ours = time_ours();
    } else {
      ours = time_ours();
      curl = time_curl();
    }
    curl_first = !curl_first;
    if (!ours || !curl) {
      state.SkipWithError(!ours ? "our download did not complete" : "curl did not complete");
      // Leaving the loop instead of returning lets the directory still be removed below.
      break;
    }
    ours_seconds += *ours;
    curl_seconds += *curl;
    // Only our time is reported as the iteration time; curl's shows up in the counters alone.
    state.SetIterationTime(*ours);
  }
  fs::remove_all(dir);
  if (ours_seconds > 0 && curl_seconds > 0) {
    double mib = static_cast<double>(package_size) / (1024 * 1024) * static_cast<double>(state.iterations());
    state.counters["ours_MiB_per_s"] = mib / ours_seconds;
    state.counters["curl_MiB_per_s"] = mib / curl_seconds;
    // Both moved the same bytes, so the inverse ratio of times is the ratio of throughputs: 3 s
    // for ours against 2.4 s for curl gives 0.8, and above 1 ours is faster.
    state.counters["ratio_ours_to_curl"] = curl_seconds / ours_seconds;
  }
}

// An even iteration count gives each side the first turn three times.
BENCHMARK(BM_FullPackageIntoFileSinkVersusCurl)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
