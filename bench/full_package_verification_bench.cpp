// The check of a 1 GiB installer package against `openssl dgst -sha256` of the same file in the
// same run. The package check hashes the file and verifies one signature, so it should run at the
// speed of OpenSSL's own hashing tool: the ratio printed at the end (tool time / check time) is
// meant to be at least 0.9.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "full_update/package_verification.hpp"
#include "support/hex.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelix;

constexpr std::uint64_t package_size = 1ULL << 30;

struct Package {
  fs::path path;
  std::string signature;
  full_update::PackagePublicKey key;
};

Package* package = nullptr;

std::string run_openssl_dgst(const fs::path& path) {
  std::string command = "openssl dgst -sha256 -r '" + path.native() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run openssl");
  char line[256] = {};
  if (!std::fgets(line, sizeof line, pipe.get())) throw std::runtime_error("openssl gave nothing");
  return std::string(line, 64);
}

// A file of varied bytes (a repeated 1 MiB block of a simple generator), signed by a key made here.
Package make_package() {
  Package made;
  made.path = fs::temp_directory_path() / fmt::format("vandrelix-bench-package-{}.exe", ::getpid());
  std::vector<unsigned char> block(1 << 20);
  std::uint32_t state = 2463534242u;
  for (auto& byte : block) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<unsigned char>(state);
  }
  int fd = ::open(made.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the package file");
  for (std::uint64_t written = 0; written < package_size; written += block.size()) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write the package file");
    }
  }
  ::close(fd);

  std::string digest = run_openssl_dgst(made.path);  // also brings the file into the page cache
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::uint8_t raw[32];
  std::size_t raw_size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &raw_size);
  made.key.hex = support::encode_hex_lower(std::span<const std::uint8_t>(raw, raw_size));
  std::string message = std::string(full_update::signed_package_header) + "win32-x64\n1.1.0\n" + digest;
  std::uint8_t signature[64];
  std::size_t signature_size = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, signature, &signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  made.signature = support::encode_hex_lower(std::span<const std::uint8_t>(signature, signature_size));
  return made;
}

void BM_VerifyFullPackage(benchmark::State& state) {
  for (auto _ : state) {
    auto result =
        full_update::verify_full_package(package->path, "win32-x64", "1.1.0", std::nullopt, package->signature, package->key);
    if (!result) state.SkipWithError("the package did not verify");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

void BM_OpensslDgstSha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_openssl_dgst(package->path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

BENCHMARK(BM_VerifyFullPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the mean real time of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int status = 0;
  try {
    Package made = make_package();
    package = &made;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ours = 0, tool = 0;
    for (const auto& [name, time] : reporter.times) {
      if (name.starts_with("BM_VerifyFullPackage")) ours = time;
      if (name.starts_with("BM_OpensslDgstSha256")) tool = time;
    }
    if (ours > 0 && tool > 0) {
      fmt::print("ratio (openssl dgst time / verify_full_package time): {:.3f}\n", tool / ours);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark set-up failed: {}\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove(fs::temp_directory_path() / fmt::format("vandrelix-bench-package-{}.exe", ::getpid()), ignored);
  benchmark::Shutdown();
  return status;
}
