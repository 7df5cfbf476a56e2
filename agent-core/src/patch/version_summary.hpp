// The update check: the version summary the update server publishes, read by its lenient rules
// (members in any order or as an array of fields, unknown members skipped, a known member given
// twice refused), its evaluation in the fixed order notice, full, patch, current, the rules that
// turn a summary's file locations into download targets, the release notes as plain text, and the
// walk over the update-server bases that fetches the summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "patch/update_server.hpp"
#include "support/agent_error.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"
#include "support/http_client.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::patch {

namespace fs = std::filesystem;

inline constexpr std::string_view SUMMARY_PATH = "/download/vandrelix/vandrelix_version_summary_1.json";
inline constexpr std::size_t SUMMARY_BODY_LIMIT = 262'144;
inline constexpr std::size_t RELEASE_NOTES_LIMIT = 4'000;  // Unicode scalar values

struct SummaryFileEntry {
  std::vector<std::string> key;  // locations, most preferred first
  std::string hash;
  std::uint64_t size = 0;  // 0: not given
  std::string sig;
  friend bool operator==(const SummaryFileEntry&, const SummaryFileEntry&) = default;
};

// Platform key to entry; of a key given twice the later entry counts.
using SummaryFiles = std::map<std::string, SummaryFileEntry, std::less<>>;

struct FullSection {
  std::string version;
  std::string min_version;
  std::string release_notes;
  SummaryFiles files;
  friend bool operator==(const FullSection&, const FullSection&) = default;
};

struct PatchSection {
  std::string base;
  std::string version;
  std::string release_notes;
  SummaryFiles files;
  friend bool operator==(const PatchSection&, const PatchSection&) = default;
};

struct VersionSummaryFile {
  std::string check_type = "v";
  std::string release_notes;
  std::optional<FullSection> full;
  std::optional<PatchSection> patch;
  friend bool operator==(const VersionSummaryFile&, const VersionSummaryFile&) = default;
};

std::expected<VersionSummaryFile, support::JsonError> parse_version_summary(std::string_view body);

struct FullDownloadCandidate {
  std::string target;  // an absolute http(s) URL, or a path below "/download/"
  std::string hash;    // trimmed, prefix and letter case kept
  std::string sig;     // trimmed
  std::uint64_t size = 0;
  friend bool operator==(const FullDownloadCandidate&, const FullDownloadCandidate&) = default;
};

struct PatchDownloadCandidate {
  std::string target;
  std::string hash;  // trimmed; may be empty or malformed
  friend bool operator==(const PatchDownloadCandidate&, const PatchDownloadCandidate&) = default;
};

struct UpdateCheckResult {
  struct Current {
    friend bool operator==(const Current&, const Current&) = default;
  };
  struct Notice {
    std::string release_notes;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct Patch {
    std::string version;
    std::string release_notes;
    std::vector<PatchDownloadCandidate> candidates;  // never empty
    friend bool operator==(const Patch&, const Patch&) = default;
  };
  struct Full {
    std::string version;
    std::string release_notes;
    bool force_update = false;
    std::vector<FullDownloadCandidate> candidates;
    std::vector<std::string> manual_links;
    friend bool operator==(const Full&, const Full&) = default;
  };

  std::variant<Current, Notice, Patch, Full> value;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// Decides what a parsed summary offers, given the installed runtime's display version.
UpdateCheckResult evaluate_version_summary(const VersionSummaryFile& summary,
                                           std::string_view installed_display_version);

// What the check needs from outside; the defaults are the program's own.
struct UpdateCheckSetup {
  std::vector<std::string> bases = update_server_bases();
  ScrambledText signing_secret = builtin_text(BuiltinText::UpdateSigningSecret);
  support::Timings::UpdateClient timings;
  support::HostResolver lookup = support::system_host_lookup;
  std::optional<support::Environment> proxy_environment;  // none: this process's proxy variables
};

// Asks each base in turn for the summary; the first that answers a readable one decides. Fails only
// with "agent.update.checkFailed", when no base did.
support::AgentResult<UpdateCheckResult> check_for_update(const fs::path& runtime_dir);
support::AgentResult<UpdateCheckResult> check_for_update(const fs::path& runtime_dir, const UpdateCheckSetup& setup);

// HTML release notes as plain lines, at most RELEASE_NOTES_LIMIT characters.
std::string release_notes_to_text(std::string_view html);

const SummaryFileEntry* find_platform_entry(const SummaryFiles& files, std::string_view platform_key);

// Begins with "http://" or "https://", letter case as written.
bool is_http_url(std::string_view text);

// The path a location's extension is read from: a URL's path without query, else the trimmed text.
std::string location_path(std::string_view location);

// The download target of a location, or none when it is refused.
std::optional<std::string> entry_download_path(std::string_view location);

std::vector<FullDownloadCandidate> download_candidates(const SummaryFileEntry& entry, std::string_view extension,
                                                       std::string_view hash, std::string_view sig);
std::vector<std::string> manual_download_links(const SummaryFileEntry& entry, std::string_view extension);
std::vector<PatchDownloadCandidate> patch_download_candidates(const SummaryFileEntry& entry);

}  // namespace vandrelix::patch
