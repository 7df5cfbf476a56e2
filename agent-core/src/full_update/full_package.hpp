// The two flows of a full update, each run under the update lock from its first step to its
// answer: the download of the offered installer into the data folder's "update" folder (a package
// already verified there is reused without a request), checked by digest and signature and kept as
// the DownloadedFullUpdate; and the install, which stops the instances, checks the recorded package
// again, starts it (through PowerShell when the system asks for elevation) and asks the program to
// exit. A failed install starts the instances that were active again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "full_update/downloaded_update.hpp"
#include "full_update/installer_start.hpp"
#include "full_update/package_verification.hpp"
#include "manager/instance_manager.hpp"
#include "network/network_manager.hpp"
#include "patch/package_download.hpp"
#include "patch/update_lock.hpp"
#include "patch/update_shell.hpp"
#include "patch/version_summary.hpp"
#include "support/agent_error.hpp"
#include "support/clock.hpp"

namespace vandrelix::full_update {

namespace fs = std::filesystem;

inline constexpr std::string_view partial_suffix = ".partial";

// The partial file as a download writes it: a package sink that can also be written out to the
// device. Dropping it closes the file.
class PartialFile : public patch::PackageSink {
 public:
  virtual patch::SinkResult sync() = 0;
};

// Opens the partial file for writing (created, or cut to length 0).
using PartialFileOpener = std::function<std::expected<std::unique_ptr<PartialFile>, std::error_code>(const fs::path&)>;

// The program's opener: a FilePackageSink over the file, links not followed.
std::expected<std::unique_ptr<PartialFile>, std::error_code> open_partial_file(const fs::path& path);

// What the download needs from outside; the defaults are the program's own.
struct FullDownloadSetup {
  // The server bases, request secret, look-up, proxy variables and time-outs of the check and of
  // the package requests alike.
  patch::UpdateCheckSetup check;
  support::Timings::PackageDownload retry_timings;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: the thread sleeps
  PackagePublicKey key = builtin_package_public_key();
  PartialFileOpener open_partial = open_partial_file;
};

// Takes the update lock ("agent.update.busy"), sends the downloading step at 0 %, runs the update
// check and fetches the full offer's first candidate that gives a package of the announced size
// passing its check. Answers the offered version text; a failure leaves the slot as it was.
support::AgentResult<std::string> download_full_package(patch::UpdateLock& update_lock, patch::UpdateShell& shell,
                                                        const fs::path& data_dir, const fs::path& runtime_dir,
                                                        DownloadedUpdateSlot& slot,
                                                        const FullDownloadSetup& setup = {});

// Takes the update lock, copies the record out ("agent.update.fullNotDownloaded" when there is
// none), refuses a record whose file is no longer a plain file before anything is stopped, closes
// the active instances' windows, stops every instance, checks the package and starts it. Success
// asks the shell to exit; a failed check ("agent.update.invalidPackage") or start
// ("agent.update.fullOpenFailed") starts the instances that were active again.
support::AgentResult<void> install_full_package(patch::UpdateLock& update_lock,
                                                manager::RuntimeInstanceManager& manager,
                                                const network::NetworkManager& network,
                                                const DownloadedUpdateSlot& slot, patch::UpdateShell& shell,
                                                InstallerStarter& starter,
                                                const PackagePublicKey& key = builtin_package_public_key());

}  // namespace vandrelix::full_update
