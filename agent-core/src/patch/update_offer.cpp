/*
 * Flattens the outcome of an update check into the record the console reads, then writes it as
 * JSON. Each alternative of the check result goes through build_update_offer for the common fields
 * and then sets just those that depend on what can be downloaded. Fields left alone keep the
 * defaults declared in UpdateOffer.
 */
#include "patch/update_offer.hpp"

namespace vandrelix::patch {

namespace {

// Merges the call operators of several lambdas into one overload set, which lets std::visit choose
// the lambda by the type of the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

UpdateOffer update_offer_for(const UpdateCheckResult& result, const RuntimeVersionView& installed) {
  // There is no catch-all lambda, so a new alternative in the result fails to compile until it is
  // handled here.
  return std::visit(
      Overloaded{
          [&installed](const UpdateCheckResult::Current&) {
            return build_update_offer("current", installed, installed.display_version, "", false);
          },
          [&installed](const UpdateCheckResult::Notice& notice) {
            return build_update_offer("notice", installed, "", notice.release_notes, false);
          },
          [&installed](const UpdateCheckResult::Patch& patch) {
            UpdateOffer offer = build_update_offer("patch", installed, patch.version, patch.release_notes, false);
            // A patch is installed through its own command, never from the offer; its page can be opened.
            offer.manual_download = !patch.candidates.empty();
            return offer;
          },
          [&installed](const UpdateCheckResult::Full& full) {
            UpdateOffer offer =
                build_update_offer("full", installed, full.version, full.release_notes, full.force_update);
            offer.installable = !full.candidates.empty();
            // A size of 0 counts as unknown: download_size stays empty and is serialized as null.
            // The first candidate is enough, because download_candidates gives every candidate of
            // an entry the same size.
            if (!full.candidates.empty() && full.candidates.front().size != 0) {
              offer.download_size = full.candidates.front().size;
            }
            offer.manual_download = !full.manual_links.empty();
            return offer;
          },
      },
      result.value);
}

UpdateOffer build_update_offer(std::string_view kind, const RuntimeVersionView& installed,
                               std::string_view display_version, std::string_view release_notes, bool force_update) {
  UpdateOffer offer;
  offer.kind = kind;
  offer.current_version = installed.display_version;
  offer.display_version = display_version;
  offer.release_notes = release_notes;
  offer.force_update = force_update;
  return offer;
}

nlohmann::ordered_json serialize_update_offer(const UpdateOffer& offer) {
  nlohmann::ordered_json out;
  out["kind"] = offer.kind;
  out["current_version"] = offer.current_version;
  out["display_version"] = offer.display_version;
  out["release_notes"] = offer.release_notes;
  out["force_update"] = offer.force_update;
  out["notice"] = offer.notice;
  out["installable"] = offer.installable;
  out["download_size"] = offer.download_size ? nlohmann::ordered_json(*offer.download_size) : nullptr;
  out["manual_download"] = offer.manual_download;
  return out;
}

}  // namespace vandrelix::patch
