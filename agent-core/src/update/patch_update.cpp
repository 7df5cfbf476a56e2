/*
 * Carries a runtime patch from its source to the restarted instances by two routes that meet in
 * install_and_restart. The download route takes the lock itself, asks for the offer, fetches a
 * package and extracts its bundle. The local route relies on its caller's lock, reads the file and
 * then matches it against the hashes of the same kind of offer. Every step returns its error at
 * once, so nothing is installed before a bundle has been obtained.
 */
#include "update/patch_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <variant>

#include "patch/digests.hpp"
#include "patch/runtime_bundle.hpp"
#include "support/text.hpp"
#include "update/instance_restart.hpp"

namespace vandrelix::update {

using support::AgentResult;
using Bytes = std::vector<std::uint8_t>;

namespace {

AgentResult<patch::UpdateCheckResult::Patch> offered_patch(const PatchUpdateServices& services);
AgentResult<Bytes> download_offered_package(PatchUpdateServices& services,
                                            const std::vector<patch::PatchDownloadCandidate>& candidates,
                                            std::atomic<std::uint8_t>& last_percent);
AgentResult<patch::RuntimeVersionView> install_and_restart(PatchUpdateServices& services, const Bytes& bundle,
                                                           const std::string& version, bool report_installed);

}  // namespace

AgentResult<patch::RuntimeVersionView> update_runtime_patch(PatchUpdateServices& services) {
  // Must stay a named local: its lifetime spans the function, so the lock also covers the install
  // and the restart.
  auto held = services.update_lock.try_take();
  if (!held) return std::unexpected(held.error());

  patch::emit_update_progress(services.shell, "agent.update.progress.downloading", 0);
  // Lives here so that it outlasts the progress callback that receives it. One counter serves all
  // the candidates tried.
  std::atomic<std::uint8_t> last_percent{0};

  auto offer = offered_patch(services);
  if (!offer) return std::unexpected(offer.error());
  auto package = download_offered_package(services, offer->candidates, last_percent);
  if (!package) return std::unexpected(package.error());
  auto bundle = patch::extract_patch_bundle(*package, services.setup.install.bundle_secret);
  if (!bundle) return std::unexpected(bundle.error());
  return install_and_restart(services, *bundle, offer->version, /*report_installed=*/true);
}

AgentResult<patch::RuntimeVersionView> install_local_patch_file(PatchUpdateServices& services,
                                                                const patch::UpdateLock::Held& /*held*/,
                                                                const fs::path& picked) {
  // Read before the server is asked, so an unreadable or unsuitable file fails without any network
  // traffic.
  auto file = read_local_patch_file(picked);
  if (!file) return std::unexpected(file.error());
  patch::emit_update_progress(services.shell, "agent.update.progress.installing", std::nullopt);
  // The file may have grown between its size check and the read.
  if (file->size() > patch_size_limit) return support::agent_failure("agent.update.localPatchMismatch");

  auto offer = offered_patch(services);
  if (!offer) return std::unexpected(offer.error());
  // Any offered candidate may match, not just the first. The version installed comes from the
  // offer and is not read from the file.
  std::vector<std::string> hashes;
  for (const auto& candidate : offer->candidates) hashes.push_back(candidate.hash);
  auto bundle = patch::match_local_patch_file(hashes, *file, services.setup.install.bundle_secret);
  if (!bundle) return std::unexpected(bundle.error());
  return install_and_restart(services, *bundle, offer->version, /*report_installed=*/false);
}

AgentResult<Bytes> read_local_patch_file(const fs::path& path) {
  // Not blocking on the open: a FIFO without a writer would otherwise hold the update for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return support::agent_failure("agent.update.localPatchReadFailed");
  // Closes the descriptor on every return below, including those for a failed fstat or read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return support::agent_failure("agent.update.localPatchReadFailed");
  // The file kind is tested first because st_size is a meaningful content length for a regular
  // file, but not for a FIFO or a device.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > patch_size_limit) {
    return support::agent_failure("agent.update.localPatchMismatch");
  }

  // The extra byte in both sizes lets the end of the file show itself. A 10-byte file gets an
  // 11-byte buffer: the first read may fill 10, and the next asks for 1 and gets 0, which ends the
  // loop without a second allocation.
  const std::size_t most = static_cast<std::size_t>(patch_size_limit) + 1;
  Bytes bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (got < most) {
    // A full buffer below the maximum means the file grew after fstat. Without the resize the next
    // read would ask for 0 bytes, return 0 and pass for the end of the file, cutting the content
    // short unnoticed.
    if (got == bytes.size()) bytes.resize(most);
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupted the read before any byte arrived, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::agent_failure("agent.update.localPatchReadFailed");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the spare byte and whatever a file that shrank left unfilled.
  bytes.resize(got);
  return bytes;
}

bool prune_patch_folder_unless_updating(patch::UpdateLock& update_lock, const fs::path& runtime_dir) {
  // Failing to take the lock is an ordinary outcome here: its error is dropped and the caller just
  // learns that nothing was pruned.
  auto held = update_lock.try_take();
  if (!held) return false;
  patch::prune_patch_folder(runtime_dir);
  return true;
}

// ---- Steps ----

namespace {

AgentResult<patch::UpdateCheckResult::Patch> offered_patch(const PatchUpdateServices& services) {
  auto result = patch::check_for_update(services.manager.runtime_dir(), services.setup.check);
  if (!result) return std::unexpected(result.error());
  // Points into the local result, which is why the offer can be moved out below. Any other kind of
  // check result becomes the "no update" error.
  auto* offer = std::get_if<patch::UpdateCheckResult::Patch>(&result->value);
  if (!offer) return support::agent_failure("agent.update.noUpdate");
  return std::move(*offer);
}

bool package_accepted(const Bytes& package, const patch::PatchDownloadCandidate& candidate) {
  static constexpr std::uint8_t zip_signature[] = {0x50, 0x4B, 0x03, 0x04};
  // The length test has to come first: std::equal reads four bytes from the package, which would
  // run past the end of a 3-byte one.
  if (package.size() < 4 || !std::equal(std::begin(zip_signature), std::end(zip_signature), package.begin())) {
    return false;
  }
  // Tested before the hash, so an oversized package is not hashed.
  if (package.size() > patch_size_limit) return false;
  return support::trim_white_space(candidate.hash).empty() || patch::sha256_matches(package, candidate.hash);
}

// The first candidate whose download is accepted; "agent.update.tooLarge" when none is and any
// download passed the limit, else "agent.update.downloadIncomplete".
AgentResult<Bytes> download_offered_package(PatchUpdateServices& services,
                                            const std::vector<patch::PatchDownloadCandidate>& candidates,
                                            std::atomic<std::uint8_t>& last_percent) {
  const PatchUpdateSetup& setup = services.setup;
  // Declared before the builder and the client that use it, so it is destroyed after them.
  patch::UpdateHostResolver resolver(setup.check.lookup);
  support::HttpClientBuilder builder = patch::update_http_client_builder(resolver);
  builder.connect_timeout = setup.check.timings.patch_connect;
  builder.tcp_keepalive = setup.check.timings.patch_keepalive;
  builder.read_timeout = setup.check.timings.patch_read;
  builder.total_timeout = setup.check.timings.patch_total;
  builder.proxy_environment = setup.check.proxy_environment;
  auto client = builder.build();
  if (!client) return support::agent_failure("agent.update.downloadIncomplete");

  const patch::DownloadProgress progress = patch::download_progress_callback(services.shell, last_percent);
  bool too_large = false;
  for (const patch::PatchDownloadCandidate& candidate : candidates) {
    // A fresh sink for each candidate keeps the bytes of a broken download out of the next one.
    patch::MemoryPackageSink sink;
    auto outcome = patch::download_update_package(*client, resolver, candidate.target, setup.check.bases, sink,
                                                  progress, patch_size_limit, setup.download);
    // Too large a download is remembered but does not stop the search. If the first candidate is
    // too large and the second is accepted, the second is returned and the flag is ignored; if the
    // second is rejected, the answer is "tooLarge".
    if (outcome.kind == patch::DownloadOutcome::Kind::TooLarge) too_large = true;
    if (outcome.kind != patch::DownloadOutcome::Kind::Completed) continue;
    Bytes package = sink.take();
    if (package_accepted(package, candidate)) return package;
  }
  // An empty candidate list also ends here, as "downloadIncomplete".
  return support::agent_failure(too_large ? "agent.update.tooLarge" : "agent.update.downloadIncomplete");
}

// The installed version view, then the restart that answers it.
AgentResult<patch::RuntimeVersionView> install_and_restart(PatchUpdateServices& services, const Bytes& bundle,
                                                           const std::string& version, bool report_installed) {
  const fs::path& runtime_dir = services.manager.runtime_dir();
  // A failed install returns before the restart, so the running instances are not touched.
  if (auto applied = patch::apply_runtime_patch(runtime_dir, bundle, version, services.setup.install); !applied) {
    return std::unexpected(applied.error());
  }
  // Read after the patch is applied, so that the view handed to the restart describes the new
  // state.
  patch::RuntimeVersionView view = patch::installed_runtime_version(runtime_dir);
  // The final 100 of the download route is sent once the install has succeeded. The local route
  // has no download to report.
  if (report_installed) patch::emit_update_progress(services.shell, "agent.update.progress.downloading", 100);
  return restart_instances_for_update(services.manager, services.network, services.shell, std::move(view));
}

}  // namespace

}  // namespace vandrelix::update
