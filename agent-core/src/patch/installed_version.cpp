/*
 * Works out which patch bundle a runtime folder has installed, builds the version to show for it
 * and derives the bundle key. The record file is read into one of three states: absent, invalid or
 * valid. Both the bundle path and the patched version require a valid record whose bundle is a
 * plain file; otherwise there is no path and the base version is shown. The key derivation is
 * independent of the record.
 */
#include "patch/installed_version.hpp"

#include <sys/stat.h>

#include "patch/versions.hpp"
#include "paths/data_dir.hpp"
#include "paths/stored_file.hpp"
#include "support/text.hpp"

namespace vandrelix::patch {

namespace {

// Agreed with the producer of the bundles; 31 bytes.
constexpr std::string_view bundle_key_label = "vandrelix-runtime-bundle-key-v1";
// The label is hashed into the key, so any change to it gives a different key; a change of length
// already fails to compile.
static_assert(bundle_key_label.size() == 31);

struct RecordFields {
  std::uint32_t version = 0;
  std::string base_version;
  std::string display_version;
  std::string bundle;
};

// The record as an object (members in any order, unknown ones skipped) or as an array of its
// values in key order, at least the first three.
std::optional<RecordFields> parse_record(std::string_view text) {
  auto json = support::parse_strict_json(text);
  if (!json) return std::nullopt;
  RecordFields fields;
  if (json->is_array()) {
    const auto& items = *json;
    if (items.size() < 3 || items.size() > 5) return std::nullopt;
    auto version = support::json_integer<std::uint32_t>(items[0]);
    // The third value corresponds to appliedAt: it has to be a string, but it is not kept.
    if (!version || !items[1].is_string() || !items[2].is_string()) return std::nullopt;
    fields.version = *version;
    fields.base_version = items[1].get<std::string>();
    if (items.size() > 3) {
      if (!items[3].is_string()) return std::nullopt;
      fields.display_version = items[3].get<std::string>();
    }
    if (items.size() > 4) {
      if (!items[4].is_string()) return std::nullopt;
      fields.bundle = items[4].get<std::string>();
    }
    return fields;
  }
  auto reader = support::ObjectReader::of(*json, "installed patch record");
  if (!reader) return std::nullopt;
  auto version = reader->integer<std::uint32_t>("version");
  auto base = reader->string("baseVersion");
  auto applied = reader->string("appliedAt");
  auto display = reader->string_or("displayVersion", "");
  auto bundle = reader->string_or("bundle", "");
  if (!version || !base || !applied || !display || !bundle) return std::nullopt;
  fields.version = *version;
  fields.base_version = std::move(*base);
  fields.display_version = std::move(*display);
  fields.bundle = std::move(*bundle);
  return fields;
}

}  // namespace

PatchRecordState read_patch_version_record(const fs::path& runtime_dir) {
  return read_patch_version_record_file(paths::patch_version_path(runtime_dir));
}

PatchRecordState read_patch_version_record_file(const fs::path& record_path) {
  // A link or a folder at this path counts as absent, just like a missing file, while a plain file
  // that cannot be read or parsed counts as invalid.
  if (!is_plain_file(record_path)) return PatchRecordAbsent{};
  auto text = paths::read_whole_file(record_path);
  if (!text) return PatchRecordInvalid{};
  auto fields = parse_record(*text);
  if (!fields) return PatchRecordInvalid{};
  // A record written for another base version is refused even if its bundle is there. Patch 0 is
  // refused because 0 stands for "no patch" in runtime_version_view.
  if (fields->base_version != RUNTIME_BASE_VERSION || fields->version == 0) return PatchRecordInvalid{};
  fs::path bundle_path;
  if (fields->bundle.empty()) {
    bundle_path = record_path.parent_path() / "f.bundle";
  } else {
    // Only digits may stand between prefix and suffix, so `f-12.bundle` passes and `f-../x.bundle`
    // does not, and the joined path stays in the record's folder.
    if (!is_bundle_file_name(fields->bundle)) return PatchRecordInvalid{};
    bundle_path = record_path.parent_path() / fields->bundle;
  }
  return PatchRecordValid{fields->version, std::move(fields->display_version), std::move(bundle_path)};
}

std::optional<fs::path> installed_patch_bundle_path(const fs::path& runtime_dir) {
  auto state = read_patch_version_record(runtime_dir);
  auto* valid = std::get_if<PatchRecordValid>(&state);
  if (!valid || !is_plain_file(valid->bundle_path)) return std::nullopt;
  return valid->bundle_path;
}

RuntimeVersionView installed_runtime_version(const fs::path& runtime_dir) {
  auto state = read_patch_version_record(runtime_dir);
  auto* valid = std::get_if<PatchRecordValid>(&state);
  // A valid record does not prove that the bundle exists. Without the file the version falls back
  // to patch 0, in step with installed_patch_bundle_path giving no path.
  if (!valid || !is_plain_file(valid->bundle_path)) return runtime_version_view(0, "");
  return runtime_version_view(valid->version, valid->display_version);
}

RuntimeVersionView runtime_version_view(std::uint32_t patch_version, std::string_view display_text) {
  // The base as a version text: blanks and one leading v of either case removed.
  std::string_view base = support::trim_white_space(RUNTIME_BASE_VERSION);
  if (base.starts_with('v') || base.starts_with('V')) base.remove_prefix(1);
  std::string base_version = base.empty() ? "0.0.0" : std::string(base);

  RuntimeVersionView view;
  view.patch_version = patch_version;
  // A display text that is not blank is used as it stands, untrimmed. Otherwise a base of v1.2.0
  // with patch 3 gives `1.2.0-p3`, and with patch 0 just `1.2.0`.
  if (!support::trim_white_space(display_text).empty()) {
    view.display_version = std::string(display_text);
  } else if (patch_version > 0) {
    view.display_version = base_version + "-p" + std::to_string(patch_version);
  } else {
    view.display_version = base_version;
  }
  // Moved last, because the display text above is built from it.
  view.base_version = std::move(base_version);
  return view;
}

nlohmann::ordered_json serialize_runtime_version_view(const RuntimeVersionView& view) {
  nlohmann::ordered_json out;
  out["base_version"] = view.base_version;
  out["patch_version"] = view.patch_version;
  out["display_version"] = view.display_version;
  return out;
}

bool is_bundle_file_name(std::string_view name) {
  constexpr std::string_view prefix = "f-";
  constexpr std::string_view suffix = ".bundle";
  // The `<=` demands at least one digit: `f-.bundle` has 9 characters, exactly prefix plus suffix,
  // and is refused.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_plain_file(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a link to a regular file is not a plain file here.
  if (lstat(path.c_str(), &st) != 0) return false;
  // Besides folders and links Linux has fifos and devices; reading one of those could block.
  return S_ISREG(st.st_mode);
}

BundleKey derive_bundle_key() { return derive_bundle_key(builtin_text(BuiltinText::BundleSecret)); }

BundleKey derive_bundle_key(const ScrambledText& bundle_secret) {
  support::SecretText secret = unscramble_builtin_text(bundle_secret);
  support::Sha256Hasher hasher;
  // The key is the SHA-256 of the label directly followed by the secret, so swapping the two
  // updates would give another key.
  hasher.update(bundle_key_label);
  hasher.update(secret.view());
  BundleKey key;
  support::Sha256Digest digest = hasher.finish();
  std::copy(digest.begin(), digest.end(), key.bytes().begin());
  // The digest equals the key, so this local copy is wiped once it has been copied.
  support::secure_wipe(std::span<std::uint8_t>(digest));
  return key;
}

}  // namespace vandrelix::patch
