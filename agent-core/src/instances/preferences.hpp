// The user's preferences: the language of the program's own interface, kept in
// "preferences.json" in the data folder and in memory. A broken or missing file counts as no
// choice; a save replaces the file whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vandrelix::instances {

inline constexpr std::string_view preferences_file_name = "preferences.json";

enum class Locale : std::uint8_t { vi = 0, zh_cn = 1 };

// "vi" or "zh-CN".
std::string_view locale_text(Locale locale);

// "vi", "zh-CN", and "zh-TW" (read as Simplified Chinese); anything else is none.
std::optional<Locale> parse_locale(std::string_view text);

// What the locale commands answer: the stored locale or Vietnamese, and whether one is stored.
struct LocaleState {
  Locale locale = Locale::vi;
  bool is_explicit = false;  // "explicit" in JSON
  friend bool operator==(const LocaleState&, const LocaleState&) = default;
};

LocaleState locale_state(std::optional<Locale> stored);

// {"locale":"vi","explicit":false}
std::string serialize_locale_state(const LocaleState& state);

class PreferencesStore {
 public:
  // Reads the file once; never fails.
  explicit PreferencesStore(std::filesystem::path data_dir);

  std::optional<Locale> current_locale() const;

  // Stores the locale in the file, then in memory. On failure both stay as they were and the
  // answer is "preferences file operation failed: {err}".
  std::expected<LocaleState, std::string> save_locale(Locale locale);

 private:
  std::filesystem::path data_dir_;
  mutable std::shared_mutex mutex_;
  std::optional<Locale> stored_;
};

}  // namespace vandrelix::instances
