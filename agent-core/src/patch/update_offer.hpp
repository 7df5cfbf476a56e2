// What the console learns about available updates: one flat record, built from the update check's
// result and the installed runtime version, written as JSON with its keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "patch/installed_version.hpp"
#include "patch/version_summary.hpp"

namespace vandrelix::patch {

struct UpdateOffer {
  std::string kind;  // "current", "notice", "patch" or "full"
  std::string current_version;
  std::string display_version;
  std::string release_notes;
  bool force_update = false;
  std::string notice;  // always empty: a notice's text travels in release_notes
  bool installable = false;
  std::optional<std::uint64_t> download_size;
  bool manual_download = false;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The five given fields set, the rest at their defaults.
UpdateOffer build_update_offer(std::string_view kind, const RuntimeVersionView& installed,
                               std::string_view display_version, std::string_view release_notes, bool force_update);

// The offer for one check result; `installed` is the version read before the check ran.
UpdateOffer update_offer_for(const UpdateCheckResult& result, const RuntimeVersionView& installed);

// Keys in the record's order; download_size is a number or null, never left out.
nlohmann::ordered_json serialize_update_offer(const UpdateOffer& offer);

}  // namespace vandrelix::patch
