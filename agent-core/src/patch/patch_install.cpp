/*
 * Installs a runtime patch as two files, a bundle under a fresh name and the record "version.json"
 * that points to it. The bundle is checked, written and synced first, and the record is then
 * swapped in by renaming a staged copy, so the rename is the moment the new patch takes effect.
 * Until then the old record and its bundle stay usable. Pruning runs before the new bundle is
 * written: it puts back a record stranded by a failed install, then removes bundles and staging
 * files that the installed record does not need. File operations, clock, delays and stop token
 * come from the options.
 */
#include "patch/patch_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "patch/installed_version.hpp"
#include "patch/runtime_bundle.hpp"
#include "patch/versions.hpp"
#include "paths/data_dir.hpp"
#include "paths/stored_file.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::patch {

using support::AgentResult;
using support::agent_failure;

namespace {

constexpr std::string_view save_failed = "agent.update.saveFailed";

std::uint64_t unix_nanos(std::chrono::system_clock::time_point now);
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);
bool is_symbolic_link(const fs::path& path);
std::string record_json(std::string_view bundle_name, std::string_view display_version,
                        std::chrono::system_clock::time_point now);
AgentResult<void> install_record(const fs::path& runtime_dir, const std::string& json, const PatchInstallOptions& options);
AgentResult<void> replace_record_file(const fs::path& staged, const fs::path& record, const PatchInstallOptions& options);
std::error_code rename_with_retries(const fs::path& from, const fs::path& to, const PatchInstallOptions& options);
void restore_set_aside_record(const fs::path& patch_dir, const fs::path& record_path);
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder);
bool is_folder_or_link(const fs::directory_entry& entry);
bool has_staging_suffix(std::string_view name);
void sync_folder(const fs::path& folder);

}  // namespace

AgentResult<void> apply_runtime_patch(const fs::path& runtime_dir, std::span<const std::uint8_t> bundle,
                                      std::string_view display_version) {
  return apply_runtime_patch(runtime_dir, bundle, display_version, PatchInstallOptions{});
}

AgentResult<void> apply_runtime_patch(const fs::path& runtime_dir, std::span<const std::uint8_t> bundle,
                                      std::string_view display_version, const PatchInstallOptions& options) {
  // A bundle that does not open with the derived key is turned away before anything on disk
  // changes.
  if (auto checked = decrypt_bundle(bundle, options.bundle_secret); !checked) return checked;

  fs::path patch_dir = paths::patch_version_path(runtime_dir).parent_path();
  // Pruning deletes files in this folder, so a link that leads elsewhere is refused before it
  // runs.
  if (is_symbolic_link(patch_dir)) return agent_failure(save_failed);
  if (!paths::create_folders(patch_dir)) return agent_failure(save_failed);
  // Must come before the new bundle is written: no record names that bundle yet, so pruning would
  // delete it as outdated.
  prune_patch_folder(runtime_dir);

  auto now = options.clock();
  std::string bundle_name = "f-" + std::to_string(unix_nanos(now)) + ".bundle";
  fs::path bundle_path = patch_dir / bundle_name;
  // Exclusive creation fails if the name already exists, so a bundle that may be in use is not
  // overwritten.
  if (options.files.write_file(bundle_path, bundle, true)) return agent_failure(save_failed);

  auto installed = install_record(runtime_dir, record_json(bundle_name, display_version, options.clock()), options);
  // No record points to the new bundle now, so it is removed.
  if (!installed) {
    ::unlink(bundle_path.c_str());
    return installed;
  }
  // The previous bundle stays until the next pruning: a runtime started on it may still read it.
  return {};
}

void prune_patch_folder(const fs::path& runtime_dir) {
  fs::path record_path = paths::patch_version_path(runtime_dir);
  fs::path patch_dir = record_path.parent_path();
  // Has to be first. The loop below deletes ".old" files, and without a record it would take the
  // set-aside record's bundle for an outdated one.
  restore_set_aside_record(patch_dir, record_path);

  std::optional<fs::path> installed = installed_patch_bundle_path(runtime_dir);
  // Reached when the record is invalid or its bundle is gone; such a record cannot start a patch,
  // so it is dropped.
  if (!installed && is_plain_file(record_path)) {
    clear_read_only(record_path);
    ::unlink(record_path.c_str());
  }
  auto entries = list_folder(patch_dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::string name = entry.path().filename().native();
    if (!support::is_valid_utf8(name)) continue;
    // With "f-200.bundle" installed, "f-100.bundle" and "f.bundle" go and "f-200.bundle" stays.
    // With nothing installed, every name of these forms is outdated.
    bool outdated_bundle = (name == "f.bundle" || is_bundle_file_name(name)) &&
                           (!installed || installed->filename().native() != name);
    if (!has_staging_suffix(name) && !outdated_bundle) continue;
    if (is_folder_or_link(entry)) continue;
    clear_read_only(entry.path());
    ::unlink(entry.path().c_str());
  }
}

void remove_stale_record_files(const fs::path& folder, std::string_view record_file_name) {
  auto entries = list_folder(folder);
  if (!entries) return;
  // The trailing dot keeps the record itself out of the match: "version.json" does not start with
  // "version.json.", while "version.json.4242.1700.partial" does.
  std::string prefix = std::string(record_file_name) + ".";
  for (const auto& entry : *entries) {
    std::string name = entry.path().filename().native();
    if (!support::is_valid_utf8(name) || !name.starts_with(prefix) || !has_staging_suffix(name)) continue;
    if (is_folder_or_link(entry)) continue;
    clear_read_only(entry.path());
    ::unlink(entry.path().c_str());
  }
}

void clear_read_only(const fs::path& path) {
  // Opened without following a link (and without blocking on a fifo), so the change lands on
  // the very file that was looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Adds the owner's write bit and keeps the other permission bits, so 0444 becomes 0644. Failures
  // are ignored, and the caller's next step on the file shows whether it mattered.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  }
  ::close(fd);
}

// Process id and time keep two installs from sharing a staging file. For "version.json", process
// 4242 and time 1700 the name is "version.json.4242.1700.partial"; the leading file name and the
// last suffix are what the cleanup code looks for.
std::string staging_file_name(std::string_view file_name, std::string_view extension,
                              std::chrono::system_clock::time_point now) {
  return std::string(file_name) + "." + std::to_string(::getpid()) + "." + std::to_string(unix_nanos(now)) + "." +
         std::string(extension);
}

// These errors are treated as passing, so they decide both whether a rename is retried and which
// message the user gets. A full disk, for instance, is not among them.
bool is_file_in_use_error(const std::error_code& error) {
  return support::is_permission_denied(error) || error == std::errc::device_or_resource_busy;
}

support::AgentError map_install_error(const std::error_code& error) {
  return support::make_agent_error(is_file_in_use_error(error) ? "agent.update.fileInUse" : save_failed);
}

PatchFileOperations system_patch_file_operations() {
  PatchFileOperations ops;
  ops.rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    if (::rename(from.c_str(), to.c_str()) != 0) return support::last_errno();
    return {};
  };
  ops.write_file = [](const fs::path& path, std::span<const std::uint8_t> bytes, bool exclusive) -> std::error_code {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0644);
    // Returns without unlinking: after a failed exclusive open the file at this path belongs to
    // someone else.
    if (fd < 0) return support::last_errno();
    std::error_code error;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = support::last_errno();
        break;
      }
      // A write may take fewer bytes than offered; the loop goes on with the remainder.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // The data must reach the device before a rename or a record makes the file count, or a power
    // loss could leave a valid name on incomplete contents.
    if (!error && ::fsync(fd) != 0) error = support::last_errno();
    // The descriptor is closed on both paths, and an earlier error is kept because it names the
    // real cause.
    if (::close(fd) != 0 && !error) error = support::last_errno();
    if (error) ::unlink(path.c_str());
    return error;
  };
  return ops;
}

namespace {

std::uint64_t unix_nanos(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool is_symbolic_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string record_json(std::string_view bundle_name, std::string_view display_version,
                        std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json record;
  record["version"] = 1;
  record["baseVersion"] = RUNTIME_BASE_VERSION;
  record["appliedAt"] = std::to_string(unix_seconds(now));
  record["displayVersion"] = std::string(display_version);
  record["bundle"] = std::string(bundle_name);
  // Bytes in the display version that are not valid UTF-8 become the replacement character; the
  // library's default handler would throw instead.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AgentResult<void> install_record(const fs::path& runtime_dir, const std::string& json, const PatchInstallOptions& options) {
  fs::path record_path = paths::patch_version_path(runtime_dir);
  if (is_symbolic_link(record_path)) return agent_failure(save_failed);
  fs::path folder = record_path.parent_path();
  std::string name = record_path.filename().native();
  if (folder.empty() || name.empty() || !support::is_valid_utf8(name)) return agent_failure(save_failed);
  if (!paths::create_folders(folder)) return agent_failure(save_failed);
  // Clears leftovers of earlier installs, set-aside ".old" records included. In an install,
  // pruning has already had its chance to put one back.
  remove_stale_record_files(folder, name);

  // Staged in the record's own folder, so the rename stays within one file system and readers see
  // either the old record or the new one.
  fs::path staged = folder / staging_file_name(name, "partial", options.clock());
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  if (auto error = options.files.write_file(staged, bytes, false)) {
    ::unlink(staged.c_str());
    return std::unexpected(map_install_error(error));
  }
  if (auto replaced = replace_record_file(staged, record_path, options); !replaced) {
    ::unlink(staged.c_str());
    return replaced;
  }
  // Syncing the file did not cover its new name; syncing the folder asks for the rename itself to
  // be stored.
  sync_folder(folder);
  return {};
}

// Tries a plain rename over the record first. If that fails while a record exists, the record is
// moved aside, the staged file takes its place, and the old one is deleted, or moved back if the
// second try fails too. The staged file is left for the caller to remove on failure.
AgentResult<void> replace_record_file(const fs::path& staged, const fs::path& record, const PatchInstallOptions& options) {
  clear_read_only(record);
  std::error_code first = rename_with_retries(staged, record, options);
  if (!first) return {};
  struct stat st {};
  // With no record in the way, moving one aside cannot help, so the first error is the answer.
  if (::lstat(record.c_str(), &st) != 0) return std::unexpected(map_install_error(first));

  fs::path old = record.parent_path() / staging_file_name(record.filename().native(), "old", options.clock());
  // Nothing has moved at this point. The first error is reported because it explains why the
  // record could not be replaced.
  if (rename_with_retries(record, old, options)) return std::unexpected(map_install_error(first));
  std::error_code third = rename_with_retries(staged, record, options);
  if (!third) {
    ::unlink(old.c_str());
    return {};
  }
  // The move back gets the same retries: left under its staging name, the only record would be
  // taken for a leftover (pruning puts a lone one back all the same).
  (void)rename_with_retries(old, record, options);
  return std::unexpected(map_install_error(third));
}

bool wait_between_attempts(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wake-up goes back to waiting, and the wait ends when
  // the delay runs out or a stop is requested. True means the caller may try again.
  wake.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

// Makes one attempt plus one per configured delay, so three delays allow up to four renames.
// Success or an error other than "in use" ends it at once. A stop request cuts the waiting short,
// and the last rename's error is returned.
std::error_code rename_with_retries(const fs::path& from, const fs::path& to, const PatchInstallOptions& options) {
  std::error_code error = options.files.rename(from, to);
  for (auto delay : options.timings.rename_retry_delays) {
    if (!error || !is_file_in_use_error(error)) break;
    if (!wait_between_attempts(delay, options.stop)) break;
    error = options.files.rename(from, to);
  }
  return error;
}

// A failed install whose move back failed too leaves no "version.json" and the previous record
// under "version.json.{pid}.{ns}.old". One such valid record whose bundle is there is put back.
void restore_set_aside_record(const fs::path& patch_dir, const fs::path& record_path) {
  struct stat st {};
  // Goes on only when the record is known to be missing. Any other failure to look at it proves
  // nothing, and a rename could then replace a good record.
  if (::lstat(record_path.c_str(), &st) == 0 || errno != ENOENT) return;
  auto entries = list_folder(patch_dir);
  if (!entries) return;
  std::string prefix = record_path.filename().native() + ".";
  std::optional<fs::path> candidate;
  for (const auto& entry : *entries) {
    std::string name = entry.path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(".old") || !is_plain_file(entry.path())) continue;
    auto state = read_patch_version_record_file(entry.path());
    auto* valid = std::get_if<PatchRecordValid>(&state);
    // A record whose bundle is gone would be thrown away by pruning straight after, so it does not
    // count as a candidate.
    if (!valid || !is_plain_file(valid->bundle_path)) continue;
    if (candidate) return;  // more than one: which was installed last is not known
    candidate = entry.path();
  }
  if (candidate) ::rename(candidate->c_str(), record_path.c_str());
}

// Collects the whole listing before callers delete anything, so removals do not disturb a running
// iteration. A folder that cannot be read gives no value, which differs from an empty list.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it runs; the error is caught here, so a partial listing is not returned.
  if (error) return std::nullopt;
  return entries;
}

// An entry whose type cannot be read counts as one, so it is left alone.
bool is_folder_or_link(const fs::directory_entry& entry) {
  std::error_code error;
  // Looks at the entry itself, so a link is seen as a link whatever it points to.
  auto status = entry.symlink_status(error);
  return error || status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink;
}

bool has_staging_suffix(std::string_view name) {
  return name.ends_with(".partial") || name.ends_with(".old") || name.ends_with(".previous");
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The record is already in place by now, so a failure here does not undo or fail the install.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

}  // namespace vandrelix::patch
