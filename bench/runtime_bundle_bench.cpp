// The bundle check of a 64 MiB container against the openssl command's own AES-256-GCM speed,
// measured in the same run. The counter "ratio_to_openssl" is our throughput over openssl's
// (goal: at least 0.9).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "patch/installed_version.hpp"
#include "patch/runtime_bundle.hpp"
#include "support/aead.hpp"

namespace {

using namespace vandrelix;

// The empty secret's key serves: only the speed of the check is measured.
const patch::ScrambledText no_secret{};

std::vector<std::uint8_t> container_of_64_mib() {
  auto key = patch::derive_bundle_key(no_secret);
  support::AesKey aes;
  std::copy(key.bytes().begin(), key.bytes().end(), aes.begin());
  std::string nonce = "bench-nonce!";
  auto sealed = support::aes_256_gcm_seal(aes, nonce, std::string(patch::max_patch_package_size - 33, 'p'), "");
  std::string out = "ZRNB";
  out.push_back(1);
  out += nonce + *sealed;
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Bytes per second of `openssl speed` decrypting AES-256-GCM in 1 MiB blocks.
double openssl_gcm_bytes_per_second() {
  FILE* pipe = popen("openssl speed -evp aes-256-gcm -decrypt -bytes 1048576 -seconds 3 -mr 2>/dev/null", "r");
  if (!pipe) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, pipe)) {
    std::string text = line;
    if (text.starts_with("+F:")) rate = std::stod(text.substr(text.rfind(':') + 1));
  }
  pclose(pipe);
  return rate;
}

void BM_BundleCheck64MiB(benchmark::State& state) {
  auto container = container_of_64_mib();
  for (auto _ : state) {
    auto checked = patch::decrypt_bundle(container, no_secret);
    if (!checked) state.SkipWithError("the container did not check");
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * container.size()));
  double ours = static_cast<double>(container.size()) * static_cast<double>(state.iterations());

  double openssl = openssl_gcm_bytes_per_second();
  state.counters["openssl_bytes_per_second"] = openssl;
  // A rate counter is divided by the measured (CPU) time, as openssl speed measures CPU time too.
  state.counters["ratio_to_openssl"] = benchmark::Counter(openssl > 0 ? ours / openssl : 0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BundleCheck64MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
