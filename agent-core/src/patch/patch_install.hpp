// Installing a runtime patch: the checked bundle is stored, still encrypted, as a new numbered file
// "f-{unix ns}.bundle" in the runtime's "patch" folder, and the record "version.json" that names
// it is replaced through a staged ".partial" record, the old record set aside as ".old" when a
// plain rename over it is refused. Renames are retried while another process holds the files.
// Pruning removes outdated bundle files and staging leftovers, never folders or links. Failures
// are "agent.update.invalidPackage", "agent.update.saveFailed" or "agent.update.fileInUse"; nothing
// here writes diagnostics. Callers keep installs from overlapping (the update lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "patch/update_server.hpp"
#include "support/agent_error.hpp"
#include "support/clock.hpp"

namespace vandrelix::patch {

namespace fs = std::filesystem;

// The file operations of an install that a system can refuse in ways Linux never shows (a file
// held open elsewhere); tests replace them.
struct PatchFileOperations {
  // Renames `from` over `to`; the error the system reported, or none.
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
  // Creates the file (failing when it exists if `exclusive`, else truncating it), writes the
  // bytes, flushes them to the disk and closes it. A file it opened and could not finish is removed.
  std::function<std::error_code(const fs::path& path, std::span<const std::uint8_t> bytes, bool exclusive)> write_file;
};

PatchFileOperations system_patch_file_operations();

struct PatchInstallOptions {
  support::Timings::PatchInstall timings{};
  PatchFileOperations files = system_patch_file_operations();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  ScrambledText bundle_secret = builtin_text(BuiltinText::BundleSecret);
  // Ends the waits between rename attempts early (the attempts then end with their last failure).
  std::stop_token stop{};
};

// Checks the bundle (decrypt_bundle), stores it and makes it the installed patch with the given
// display version. On failure the previous patch stays installed.
support::AgentResult<void> apply_runtime_patch(const fs::path& runtime_dir, std::span<const std::uint8_t> bundle,
                                               std::string_view display_version);
support::AgentResult<void> apply_runtime_patch(const fs::path& runtime_dir, std::span<const std::uint8_t> bundle,
                                               std::string_view display_version, const PatchInstallOptions& options);

// Removes every bundle file but the installed one, staging leftovers, and a record that is invalid
// or names a missing bundle. A record left only under its ".old" staging name by a failed install
// is put back first. Never fails.
void prune_patch_folder(const fs::path& runtime_dir);

// Removes "{record name}.*.partial", ".old" and ".previous" files in the folder. Never fails.
void remove_stale_record_files(const fs::path& folder, std::string_view record_file_name);

// Gives a plain file (not a folder or link) without the owner write bit that bit back. Never fails.
void clear_read_only(const fs::path& path);

// "{file name}.{pid}.{unix ns}.{extension}".
std::string staging_file_name(std::string_view file_name, std::string_view extension,
                              std::chrono::system_clock::time_point now);

// Permission denied, or busy: what a file held open by another process answers.
bool is_file_in_use_error(const std::error_code& error);

// "agent.update.fileInUse" for a file-in-use error, else "agent.update.saveFailed".
support::AgentError map_install_error(const std::error_code& error);

}  // namespace vandrelix::patch
