// The bundle check of a 64 MiB container against OpenSSL's own EVP AES-256-GCM decryption of the
// same 64 MiB, in this process and in the same run: every iteration times both, in alternating
// order, over the same bytes in memory. The anchor decrypts in 1 MiB blocks into one reused 1 MiB
// buffer and checks the tag at the end, the least work that opening the container can take.
// Counters (means over the iterations, milliseconds):
//   check_ms          decrypt_bundle from call to return (also the iteration time)
//   evp_ms            the bare EVP decryption of the same ciphertext
//   ratio_to_evp      evp_ms / check_ms: our throughput over OpenSSL's (goal: at least 0.9)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "patch/installed_version.hpp"
#include "patch/runtime_bundle.hpp"
#include "support/aead.hpp"

namespace {

using namespace vandrelix;

// The empty secret's key serves: only the speed of the check is measured.
const patch::ScrambledText no_secret{};
const std::string nonce = "bench-nonce!";

support::AesKey bundle_key() {
  auto key = patch::derive_bundle_key(no_secret);
  support::AesKey aes;
  std::copy(key.bytes().begin(), key.bytes().end(), aes.begin());
  return aes;
}

std::vector<std::uint8_t> container_of_64_mib() {
  auto sealed = support::aes_256_gcm_seal(bundle_key(), nonce, std::string(patch::max_patch_package_size - 33, 'p'), "");
  std::string out = "ZRNB";
  out.push_back(1);
  out += nonce + *sealed;
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Ciphertext and tag as they lie in the container, after its 17-byte header.
bool evp_open(const support::AesKey& key, const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& block) {
  constexpr std::size_t header = 17;
  const std::uint8_t* ciphertext = container.data() + header;
  const std::size_t length = container.size() - header - support::gcm_tag_size;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return false;
  }
  int produced = 0;
  for (std::size_t offset = 0; offset < length; offset += block.size()) {
    auto n = static_cast<int>(std::min(block.size(), length - offset));
    if (EVP_DecryptUpdate(ctx.get(), block.data(), &produced, ciphertext + offset, n) != 1) return false;
  }
  std::vector<std::uint8_t> tag(container.end() - support::gcm_tag_size, container.end());
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), block.data(), &produced) == 1;
}

double ms_of(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

void BM_BundleCheck64MiB(benchmark::State& state) {
  const auto container = container_of_64_mib();
  const auto key = bundle_key();
  std::vector<std::uint8_t> block(1024 * 1024);
  double check_ms = 0, evp_ms = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    for (int turn = 0; turn < 2; ++turn) {
      auto began = std::chrono::steady_clock::now();
      if ((turn + rounds) % 2 == 0) {
        auto checked = patch::decrypt_bundle(container, no_secret);
        ours = ms_of(began);
        if (!checked) state.SkipWithError("the container did not check");
      } else {
        bool opened = evp_open(key, container, block);
        theirs = ms_of(began);
        if (!opened) state.SkipWithError("OpenSSL did not open the container");
      }
    }
    state.SetIterationTime(ours / 1e3);
    check_ms += ours;
    evp_ms += theirs;
    ++rounds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * container.size()));
  const double n = static_cast<double>(std::max<std::int64_t>(rounds, 1));
  state.counters["check_ms"] = check_ms / n;
  state.counters["evp_ms"] = evp_ms / n;
  state.counters["ratio_to_evp"] = check_ms > 0 ? evp_ms / check_ms : 0;
}
BENCHMARK(BM_BundleCheck64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
