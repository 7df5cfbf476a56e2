/*
 * Runs the download and the install of a full package; each takes the update lock first and keeps
 * it in a local until it returns. The download turns the check's offer into paths and tries the
 * package already at the final path. If that one does not verify, it empties the folder, walks the
 * candidates through one partial file and renames the first that verifies. The slot is replaced
 * only after that. The install reads the slot, stops the instances, then verifies and starts the
 * package, and brings the formerly active instances back if either step fails.
 */
#include "full_update/full_package.hpp"

#include "update/instance_restart.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "full_update/save_error.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "patch/package_download.hpp"
#include "patch/versions.hpp"

namespace vandrelix::full_update {

namespace {

using support::AgentError;
using support::AgentResult;
using support::make_agent_error;

// Where the download's candidates stand: the package and the signature to record with it.
struct ReadyPackage {
  // Comes from the candidate that verified, not always the offer's first; the install checks the
  // file against this text.
  std::string signature;
};

// Final and partial path share one folder, so the closing rename stays inside a single directory.
struct PackagePlace {
  std::string platform_key;
  fs::path update_dir;
  fs::path final_path;
  fs::path partial_path;
};

AgentResult<ReadyPackage> fetch_full_package(patch::UpdateShell& shell, const PackagePlace& place,
                                             const patch::UpdateCheckResult::Full& offer,
                                             const FullDownloadSetup& setup);
bool is_plain_file(const fs::path& path);
AgentResult<void> prepare_update_dir(const fs::path& update_dir);
void restart_instances(manager::RuntimeInstanceManager& manager, const network::NetworkManager& network,
                       patch::UpdateShell& shell, const std::vector<std::string>& ids);

}  // namespace

// ---- The download ----

AgentResult<std::string> download_full_package(patch::UpdateLock& update_lock, patch::UpdateShell& shell,
                                               const fs::path& data_dir, const fs::path& runtime_dir,
                                               DownloadedUpdateSlot& slot, const FullDownloadSetup& setup) {
  // Taken before the first progress event, so a refused call shows the user nothing.
  auto held = update_lock.try_take();
  if (!held) return std::unexpected(held.error());
  patch::emit_update_progress(shell, "agent.update.progress.downloading", 0);

  auto checked = patch::check_for_update(runtime_dir, setup.check);
  if (!checked) return std::unexpected(checked.error());
  // Points into `checked`, which must stay alive and unmoved until the return: the version is
  // still read through it there.
  const auto* offer = std::get_if<patch::UpdateCheckResult::Full>(&checked->value);
  if (!offer) return support::agent_failure("agent.update.noUpdate");
  if (offer->candidates.empty()) return support::agent_failure("agent.update.fullManual");

  PackagePlace place;
  place.platform_key = patch::platform_key();
  auto extension = patch::package_extension_for_platform(place.platform_key);
  if (!extension) return support::agent_failure("agent.update.fullManual");
  const std::string name = patch::full_package_file_name(offer->version, place.platform_key, *extension);
  place.update_dir = data_dir / "update";
  place.final_path = place.update_dir / name;
  place.partial_path = place.update_dir / (name + std::string(partial_suffix));

  std::optional<ReadyPackage> ready;
  // Reuse is judged by the first candidate alone. A kept package that came from a later candidate
  // with another digest or signature does not match and is fetched again.
  const patch::FullDownloadCandidate& first = offer->candidates.front();
  // A package verified by an earlier run (or an earlier download in this one) is used as it is.
  if (is_plain_file(place.final_path) &&
      verify_full_package_in_background(place.final_path, place.platform_key, offer->version, first.hash, first.sig,
                                        setup.key)) {
    ready = ReadyPackage{first.sig};
  } else {
    auto fetched = fetch_full_package(shell, place, *offer, setup);
    if (!fetched) return std::unexpected(fetched.error());
    ready = std::move(*fetched);
  }

  patch::emit_update_progress(shell, "agent.update.progress.downloaded", 100);
  slot.replace({place.final_path, offer->version, place.platform_key, ready->signature});
  return offer->version;
}

namespace {

// Tries the candidates in the offer's order, each written from length 0 into the same partial
// path. A failed transfer, a wrong size or a failed check moves on to the next one; an error of
// the local file ends the run, since every candidate would be saved to the same place.
AgentResult<ReadyPackage> fetch_full_package(patch::UpdateShell& shell, const PackagePlace& place,
                                             const patch::UpdateCheckResult::Full& offer,
                                             const FullDownloadSetup& setup) {
  if (auto prepared = prepare_update_dir(place.update_dir); !prepared) return std::unexpected(prepared.error());

  patch::UpdateHostResolver resolver(setup.check.lookup);
  support::HttpClientBuilder builder = patch::update_http_client_builder(resolver);
  builder.connect_timeout = setup.check.timings.full_connect;
  builder.tcp_keepalive = setup.check.timings.full_keepalive;
  builder.read_timeout = setup.check.timings.full_read;
  builder.proxy_environment = setup.check.proxy_environment;
  auto client = builder.build();
  if (!client) return support::agent_failure("agent.update.downloadIncomplete");

  patch::PackageDownloadSetup download_setup;
  download_setup.signing_secret = setup.check.signing_secret;
  download_setup.timings = setup.retry_timings;
  download_setup.pause = setup.pause;

  // One cell for every candidate of this run: the percent is sent only when it changes.
  std::atomic<std::uint8_t> last_percent{0};
  const patch::DownloadProgress progress = patch::download_progress_callback(shell, last_percent);

  // Both uses come when the file is already closed: the sink failure resets the pointer first, and
  // the loop destroys it at the end of each round. A failed removal is ignored, so the download's
  // own error is the one reported.
  auto drop_partial = [&] {
    std::error_code ignored;
    fs::remove(place.partial_path, ignored);
  };

  // The last telling error wins, because a plain failed transfer leaves it alone. Candidates that
  // end Failed, TooLarge, Failed answer "agent.update.tooLarge"; if all of them end Failed, the
  // answer stays "agent.update.downloadIncomplete".
  AgentError last_error = make_agent_error("agent.update.downloadIncomplete");
  for (const patch::FullDownloadCandidate& candidate : offer.candidates) {
    auto opened = setup.open_partial(place.partial_path);
    if (!opened) return std::unexpected(map_save_error(opened.error()));
    std::unique_ptr<PartialFile> file = std::move(*opened);  // closed when dropped

    auto outcome = patch::download_update_package(*client, resolver, candidate.target, setup.check.bases, *file,
                                                  progress, patch::full_package_limit, download_setup);
    using Kind = patch::DownloadOutcome::Kind;
    std::uint64_t written = 0;
    switch (outcome.kind) {
      case Kind::Completed:
        // The bytes must be on the device before the file is checked and kept.
        if (auto synced = file->sync(); !synced) return std::unexpected(map_save_error(synced.error()));
        // The length must be read before the next line drops the file; the drop closes it, as the
        // check and the rename below work by path.
        written = file->len();
        file = nullptr;
        break;
      case Kind::Failed:
        continue;
      case Kind::TooLarge:
        last_error = make_agent_error("agent.update.tooLarge");
        continue;
      case Kind::SinkFailed:
        file = nullptr;
        drop_partial();
        return std::unexpected(map_save_error(outcome.sink_error));
    }

    // An announced size of 0 skips this comparison. With 1000 announced and 999 written the
    // candidate is refused here, before the file is hashed.
    if (candidate.size != 0 && candidate.size != written) {
      last_error = make_agent_error("agent.update.invalidPackage");
      continue;
    }
    // The version and platform are part of the signed text, so a correctly signed package of
    // another version fails here too.
    auto verified = verify_full_package_in_background(place.partial_path, place.platform_key, offer.version,
                                                      candidate.hash, candidate.sig, setup.key);
    if (!verified) {
      last_error = verified.error();
      continue;
    }
    std::error_code renamed;
    // Comes after the check, so this code never puts an unverified download at the final path; an
    // existing file of that name is replaced.
    fs::rename(place.partial_path, place.final_path, renamed);
    if (renamed) return std::unexpected(map_save_error(renamed));
    return ReadyPackage{candidate.sig};
  }

  drop_partial();
  return std::unexpected(last_error);
}

// Looks at the path itself and does not follow a link, so a link to a package answers false. A
// missing path or a failed look-up also answers false instead of throwing.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// An "update" that is a file or a link is never removed or written through: it was not made here.
AgentResult<void> prepare_update_dir(const fs::path& update_dir) {
  std::error_code ec;
  auto status = fs::symlink_status(update_dir, ec);
  // A missing folder or a failed look-up skips the removal and falls through to the creation,
  // whose own error is then reported.
  if (!ec && status.type() != fs::file_type::not_found) {
    if (status.type() != fs::file_type::directory) return support::agent_failure("agent.update.saveFailed");
    std::error_code ignored;
    // Everything in the folder goes, including a package the slot may still name. A failed removal
    // is tolerated, as creating a folder that already exists is no error.
    fs::remove_all(update_dir, ignored);
  }
  std::error_code created;
  fs::create_directories(update_dir, created);
  if (created) return std::unexpected(map_save_error(created));
  return {};
}

}  // namespace

namespace {

// Lets a FilePackageSink serve as a PartialFile by forwarding each call. It owns the sink by
// value, so dropping the object through the base pointer destroys the sink as well.
class PartialPackageFile final : public PartialFile {
 public:
  explicit PartialPackageFile(patch::FilePackageSink file) : file_(std::move(file)) {}
  std::uint64_t len() const override { return file_.len(); }
  patch::SinkResult reset() override { return file_.reset(); }
  patch::SinkResult write(std::span<const std::uint8_t> bytes) override { return file_.write(bytes); }
  patch::SinkResult sync() override { return file_.sync(); }

 private:
  patch::FilePackageSink file_;
};

}  // namespace

// Hands the system's error code on unmapped; the caller turns it into an agent error.
std::expected<std::unique_ptr<PartialFile>, std::error_code> open_partial_file(const fs::path& path) {
  auto file = patch::FilePackageSink::create(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<PartialPackageFile>(std::move(*file));
}

// ---- The install ----

AgentResult<void> install_full_package(patch::UpdateLock& update_lock, manager::RuntimeInstanceManager& manager,
                                       const network::NetworkManager& network, const DownloadedUpdateSlot& slot,
                                       patch::UpdateShell& shell, InstallerStarter& starter,
                                       const PackagePublicKey& key) {
  auto held = update_lock.try_take();
  if (!held) return std::unexpected(held.error());
  auto record = slot.copy();
  if (!record) return support::agent_failure("agent.update.fullNotDownloaded");
  // A later download that failed wiped the update folder: the install could only fail, so it
  // fails before it stops every instance.
  if (!is_plain_file(record->path)) return support::agent_failure("agent.update.invalidPackage");

  // Must be read before the stop, while these instances still count as active: the same list
  // drives the window closing and a later restart.
  const std::vector<std::string> active = update::active_instance_ids(manager);
  if (!active.empty()) {
    patch::emit_update_progress(shell, "agent.update.progress.stopping", 100);
    for (const std::string& id : active) shell.close_runtime_window(id);
  }
  // Stands outside the condition above, so it runs even when no instance was listed as active.
  manager::stop_all_instances(manager);

  // The record holds no digest, so none is compared. The signature covers the digest computed from
  // the file now, which means a file altered since the download fails here.
  AgentResult<void> installed =
      verify_full_package(record->path, record->platform_key, record->version, std::nullopt, record->signature, key);
  if (installed) installed = start_installer(starter, record->path);
  if (!installed) {
    // Still under the update lock, and only for the ids gathered before the stop.
    restart_instances(manager, network, shell, active);
    return installed;
  }
  shell.request_exit();
  return {};
}

namespace {

// Each start's own result is not reported: the install answers its own failure.
void restart_instances(manager::RuntimeInstanceManager& manager, const network::NetworkManager& network,
                       patch::UpdateShell& shell, const std::vector<std::string>& ids) {
  // Without this return an empty list would still announce a restart.
  if (ids.empty()) return;
  patch::emit_update_progress(shell, "agent.update.progress.restarting", 100);
  // A start that fails does not keep the remaining ids from being tried.
  for (const std::string& id : ids) (void)manager::start_instance(manager, id, network);
}

}  // namespace

}  // namespace vandrelix::full_update
