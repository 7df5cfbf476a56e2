// The one strict JSON reader for stored records, server documents and command arguments.
// It refuses what nlohmann accepts silently: a byte-order mark, a member given twice in one
// object, and nesting past a fixed depth; trailing text is refused as well, and so is a NUL byte
// anywhere (nlohmann would stop reading at it). Numbers keep their written kind, so an integer field can refuse 1.5, 1e3 and out-of-range values.
//
// ObjectReader reads typed members of one object: members in any order, unknown members skipped.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vandrelix::support {

using Json = nlohmann::json;

inline constexpr int max_json_depth = 128;

// What went wrong, and where. The message never quotes the document's content, so a reader of
// a file holding secrets can log it as it stands.
struct JsonError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the error has no position (a type error)
  std::size_t column = 0;  // 1-based, in bytes
  std::string display() const;
};

std::expected<Json, JsonError> parse_strict_json(std::string_view text);

// For documents whose reader refuses repeats only of the members it knows: read by the same rules,
// except that a member given twice keeps its later value and its JSON Pointer ("/patch/version")
// is listed instead of the document being refused. The values a repeat replaced are kept under
// that pointer, in the order met, so a reader can check every value given under a name; a repeat
// inside a replaced value stays listed too.
struct JsonWithRepeats {
  Json value;
  std::set<std::string> repeated_members;
  std::multimap<std::string, Json> replaced_values;
};
std::expected<JsonWithRepeats, JsonError> parse_json_listing_repeats(std::string_view text);

// A member name as one JSON Pointer token: "~" written "~0", "/" written "~1".
std::string json_pointer_token(std::string_view name);

// A JSON number written as an integer literal that fits T.
template <std::integral T>
std::optional<T> json_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return std::nullopt;
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(v);
  }
  return std::nullopt;
}

class ObjectReader {
 public:
  // `what` names the record in error messages ("registration", "version summary").
  static std::expected<ObjectReader, JsonError> of(const Json& value, std::string_view what);

  const Json* find(std::string_view name) const;

  // A required text member.
  std::expected<std::string, JsonError> string(std::string_view name) const;
  // A text member that may be missing (the fallback applies); null is refused.
  std::expected<std::string, JsonError> string_or(std::string_view name, std::string_view fallback) const;
  // A text member that may be missing or null.
  std::expected<std::optional<std::string>, JsonError> nullable_string(std::string_view name) const;

  std::expected<bool, JsonError> boolean(std::string_view name) const;
  std::expected<bool, JsonError> boolean_or(std::string_view name, bool fallback) const;

  template <std::integral T>
  std::expected<T, JsonError> integer(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(missing(name));
    return integer_value<T>(name, *v);
  }
  template <std::integral T>
  std::expected<T, JsonError> integer_or(std::string_view name, T fallback) const {
    const Json* v = find(name);
    if (!v) return fallback;
    return integer_value<T>(name, *v);
  }

  // A required array or object member (missing gives an error), or nullptr-free reference.
  std::expected<const Json*, JsonError> array(std::string_view name) const;
  std::expected<const Json*, JsonError> array_or_empty(std::string_view name) const;

  JsonError missing(std::string_view name) const;
  JsonError wrong_type(std::string_view name, std::string_view expected) const;

 private:
  template <std::integral T>
  std::expected<T, JsonError> integer_value(std::string_view name, const Json& v) const {
    if (auto n = json_integer<T>(v)) return *n;
    return std::unexpected(wrong_type(name, "an integer in range"));
  }

  ObjectReader(const Json& object, std::string_view what) : object_(&object), what_(what) {}
  const Json* object_;
  std::string what_;
};

}  // namespace vandrelix::support
