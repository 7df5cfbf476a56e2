#include "manager/launch_contract.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "manager/runtime_contract.hpp"
#include "paths/stored_file.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/io_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::manager {

namespace {

bool is_binding_instance_id(std::string_view id);
std::optional<std::optional<std::string>> nullable_text(const support::Json& value);

}  // namespace

std::expected<fs::path, std::error_code> write_agent_binding(const fs::path& instance_data_dir,
                                                             std::string_view instance_id,
                                                             std::string_view access_token) {
  if (!is_binding_instance_id(instance_id)) return std::unexpected(BindingRefusal::invalid_instance_id);
  if (access_token.size() < 32) return std::unexpected(BindingRefusal::short_token);

  if (auto made = paths::create_folders(instance_data_dir, 0700); !made) return std::unexpected(made.error());
  struct stat folder {};
  if (::lstat(instance_data_dir.c_str(), &folder) != 0) return std::unexpected(support::last_errno());
  if (S_ISLNK(folder.st_mode)) return std::unexpected(BindingRefusal::data_dir_is_link);

  fs::path binding_path = instance_data_dir / binding_file_name;
  struct stat existing {};
  if (::lstat(binding_path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    return std::unexpected(BindingRefusal::binding_file_is_link);
  }

  // The runtime checks that the file was made by someone holding the token, for this instance.
  std::string token_sha256 = support::encode_hex_lower(support::sha256(access_token));
  std::string message = std::string(binding_label) + "\n1\n" + std::string(instance_id) + "\n" + token_sha256;
  nlohmann::ordered_json binding;
  binding["version"] = 1;
  binding["instance_id"] = instance_id;
  binding["token_sha256"] = token_sha256;
  binding["signature"] = support::encode_hex_lower(support::hmac_sha256(access_token, message));
  std::string bytes = binding.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  // Owner-only: the signature is derived from the token.
  if (auto written = paths::write_file_atomically(binding_path, bytes, 0600); !written) {
    return std::unexpected(written.error());
  }
  return binding_path;
}

std::string key_hand_off_line(std::span<const std::uint8_t, 32> bundle_key) {
  std::string line(key_line_prefix);
  line += support::encode_hex_lower(bundle_key);
  line += '\n';
  return line;
}

std::optional<InstalledManifest> read_installed_manifest(const fs::path& runtime_dir) {
  auto text = paths::read_whole_file(runtime_dir / "installation.json");
  if (!text) return std::nullopt;
  auto document = support::parse_strict_json(*text);
  if (!document) return std::nullopt;

  InstalledManifest manifest;
  if (document->is_array()) {
    if (document->size() != 2) return std::nullopt;
    auto version = nullable_text((*document)[0]);
    auto latest = nullable_text((*document)[1]);
    if (!version || !latest) return std::nullopt;
    return InstalledManifest{*version, *latest};
  }
  auto reader = support::ObjectReader::of(*document, "installed manifest");
  if (!reader) return std::nullopt;
  auto version = reader->nullable_string("version");
  auto latest = reader->nullable_string("latest_version");
  if (!version || !latest) return std::nullopt;
  return InstalledManifest{*version, *latest};
}

std::optional<std::string> manifest_version_text(const InstalledManifest& manifest) {
  if (manifest.version) return manifest.version;
  return manifest.latest_version;
}

namespace {

// A text or null: the outer optional is empty for any other kind of value.
std::optional<std::optional<std::string>> nullable_text(const support::Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>{value.get<std::string>()};
  return std::nullopt;
}

class BindingRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "runtime binding"; }
  std::string message(int code) const override {
    switch (static_cast<BindingRefusal>(code)) {
      case BindingRefusal::invalid_instance_id: return "Invalid Runtime instance id";
      case BindingRefusal::short_token: return "Runtime access token must contain at least 32 characters";
      case BindingRefusal::data_dir_is_link: return "Runtime data directory cannot be a symbolic link";
      case BindingRefusal::binding_file_is_link: return "Runtime binding file cannot be a symbolic link";
    }
    return "Invalid Runtime binding";
  }
  // Every refusal is of the invalid-input kind, which the callers map like any other such error.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_binding_instance_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !is_ascii_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::error_code make_error_code(BindingRefusal refusal) {
  static const BindingRefusalCategory category;
  return {static_cast<int>(refusal), category};
}

}  // namespace vandrelix::manager
