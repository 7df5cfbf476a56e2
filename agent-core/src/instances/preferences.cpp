#include "instances/preferences.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "paths/stored_file.hpp"
#include "support/io_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::instances {

namespace fs = std::filesystem;

namespace {

// Any fault in the file (missing, not JSON, a byte-order mark, an unknown locale, a member given
// twice) means the user has not chosen, and the file stays as it is until the next save.
std::optional<Locale> read_stored_locale(const fs::path& file) {
  auto text = paths::read_whole_file(file);
  if (!text) return std::nullopt;
  auto document = support::parse_strict_json(*text);
  if (!document) return std::nullopt;
  auto reader = support::ObjectReader::of(*document, "preferences");
  if (!reader) return std::nullopt;
  auto locale = reader->nullable_string("locale");
  if (!locale || !*locale) return std::nullopt;
  return parse_locale(**locale);
}

}  // namespace

PreferencesStore::PreferencesStore(fs::path data_dir)
    : data_dir_(std::move(data_dir)), stored_(read_stored_locale(data_dir_ / preferences_file_name)) {}

std::optional<Locale> PreferencesStore::current_locale() const {
  std::shared_lock lock(mutex_);
  return stored_;
}

std::expected<LocaleState, std::string> PreferencesStore::save_locale(Locale locale) {
  // Held across the write, so saves never interleave and readers see the old or the new choice.
  std::unique_lock lock(mutex_);
  auto failed = [](const std::error_code& error) {
    return std::unexpected("preferences file operation failed: " + support::describe_io_error(error));
  };
  if (auto made = paths::create_folders(data_dir_, 0700); !made) return failed(made.error());
  nlohmann::ordered_json document;
  document["locale"] = std::string(locale_text(locale));
  auto bytes = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written = paths::write_file_atomically(data_dir_ / preferences_file_name, bytes); !written) {
    return failed(written.error());
  }
  stored_ = locale;
  return locale_state(locale);
}

std::string_view locale_text(Locale locale) { return locale == Locale::zh_cn ? "zh-CN" : "vi"; }

std::optional<Locale> parse_locale(std::string_view text) {
  if (text == "vi") return Locale::vi;
  if (text == "zh-CN" || text == "zh-TW") return Locale::zh_cn;
  return std::nullopt;
}

LocaleState locale_state(std::optional<Locale> stored) {
  return LocaleState{stored.value_or(Locale::vi), stored.has_value()};
}

std::string serialize_locale_state(const LocaleState& state) {
  nlohmann::ordered_json document;
  document["locale"] = std::string(locale_text(state.locale));
  document["explicit"] = state.is_explicit;
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vandrelix::instances
