/*
 * Parses JSON text into nlohmann values under stricter rules than its DOM parser, and reads typed
 * members out of the result. Both entry points go through parse_with, which checks the raw bytes,
 * runs the SAX parser over a StrictBuilder and turns the outcome into a value or a JsonError. The
 * builder keeps a stack of pointers into the growing document: start events push, end events pop,
 * and a false return stops the parse. ObjectReader borrows a parsed object and reports a missing
 * or mistyped member as an error value, so the document must outlive it.
 */
#include "support/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace vandrelix::support {

// Escaping in one pass keeps the two rules apart: "/" gives "~1", whereas replacing "/" first and
// "~" afterwards would turn it into "~01".
std::string json_pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

JsonError json_error_at(std::string_view text, std::size_t offset, std::string message) {
  JsonError e{std::move(message), 1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Builds the document from SAX events so that duplicate members and depth are seen as they are
// read; nlohmann's own DOM parser keeps the last of two members and has no depth limit.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  // With `repeats`, a member given twice keeps its later value and is listed there, with the value
  // it replaced, instead of being refused.
  explicit StrictBuilder(std::string_view text, JsonWithRepeats* repeats = nullptr) : text_(text), repeats_(repeats) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  // An integer literal too large for 64 bits also arrives here as a float, so json_integer refuses
  // it later.
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    // Keys are reported inside an object, so the stack is not empty and its top is that object.
    Json& top = *stack_.back();
    if (auto earlier = top.find(name); earlier != top.end()) {
      // The name is the document's own text: quoted, it could carry line feeds into the log.
      if (!repeats_) return fail("a member is given twice");
      // A member given three times makes one entry in the set and two in replaced_values.
      std::string member = pointers_.back() + "/" + json_pointer_token(name);
      repeats_->repeated_members.insert(member);
      // The moved-from value stays in the object until the member's next value event overwrites it
      // under the same key.
      repeats_->replaced_values.emplace(std::move(member), std::move(*earlier));
    }
    // Held until the value event that follows, where put or open uses it as the member's name.
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keep nlohmann's description of what was expected but not its quote of the input.
    std::string what = ex.what();
    auto at = what.find("syntax error while parsing ");
    std::string reason = "syntax error";
    if (at != std::string::npos) {
      auto dash = what.find(" - ", at);
      auto last = what.find("; last read", at);
      // From "... while parsing value - invalid literal; last read: 'x'" this keeps "invalid
      // literal", the part between the dash and the quoted input.
      if (dash != std::string::npos) reason = what.substr(dash + 3, last == std::string::npos ? std::string::npos : last - dash - 3);
    }
    // The position counts the bytes read including the offending one, so one less is its
    // zero-based offset.
    error_position_ = position == 0 ? 0 : position - 1;
    error_ = reason;
    return false;
  }

  std::expected<Json, JsonError> result() {
    // An empty error_ stands for success, so a refusal has to carry a message that is not empty.
    if (!error_.empty()) return std::unexpected(error_at(error_position_, error_));
    // The document is moved out, so this is to be called once, after the parse has ended.
    return std::move(root_);
  }

 private:
  bool put(Json value) {
    // No open container means the whole document is a single scalar.
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_object()) {
      top[pending_key_] = std::move(value);
    } else {
      top.push_back(std::move(value));
    }
    return true;
  }

  bool open(Json container) {
    // The check comes before the push: 128 nested containers are accepted and the 129th is
    // refused.
    if (stack_.size() >= static_cast<std::size_t>(max_json_depth)) return fail("nesting too deep");
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      // The root's JSON Pointer is the empty string, so the pointers of its members begin with
      // "/".
      pointers_.emplace_back();
      return true;
    }
    Json& top = *stack_.back();
    Json* child;
    std::string pointer;
    if (top.is_object()) {
      if (repeats_) pointer = pointers_.back() + "/" + json_pointer_token(pending_key_);
      top[pending_key_] = std::move(container);
      child = &top[pending_key_];
    } else {
      // The size before the push is the new element's index, so the third element gets "/2".
      if (repeats_) pointer = pointers_.back() + "/" + std::to_string(top.size());
      top.push_back(std::move(container));
      child = &top.back();
    }
    // These addresses stay valid because a parent is not changed while its child is open: an array
    // grows, and may move its elements, when it is itself on top of the stack.
    stack_.push_back(child);
    pointers_.push_back(std::move(pointer));
    return true;
  }

  bool close() {
    // Both stacks move together, so pointers_.back() belongs to the container on top.
    stack_.pop_back();
    pointers_.pop_back();
    return true;
  }

  // SAX events carry no position, so a refusal of ours (duplicate, depth) has none.
  bool fail(std::string message) {
    error_ = std::move(message);
    error_position_ = std::string_view::npos;
    return false;
  }

  JsonError error_at(std::size_t offset, std::string message) const {
    // Leaving line at 0 makes display() print the message without a position.
    if (offset == std::string_view::npos) return JsonError{std::move(message)};
    return json_error_at(text_, offset, std::move(message));
  }

  std::string_view text_;
  JsonWithRepeats* repeats_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::string> pointers_;  // JSON Pointer of each open container, kept only with repeats_
  std::string pending_key_;
  std::string error_;
  std::size_t error_position_ = 0;
};

}  // namespace

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

std::expected<Json, JsonError> parse_with(std::string_view text, JsonWithRepeats* repeats) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonError{"byte-order mark before the JSON text", 1, 1});
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever follows one would go
  // unread. No JSON text holds a raw NUL (inside a string it must be escaped), so any is refused.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(json_error_at(text, nul, "NUL byte in the JSON text"));
  }
  StrictBuilder builder(text, repeats);
  // Strict mode makes text after the first complete value an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  auto result = builder.result();
  // Catches a parse that stopped without the builder having recorded a reason.
  if (!ok && result) return std::unexpected(JsonError{"invalid JSON", 0, 0});
  return result;
}

}  // namespace

std::expected<Json, JsonError> parse_strict_json(std::string_view text) { return parse_with(text, nullptr); }

std::expected<JsonWithRepeats, JsonError> parse_json_listing_repeats(std::string_view text) {
  JsonWithRepeats out;
  auto value = parse_with(text, &out);
  if (!value) return std::unexpected(value.error());
  out.value = std::move(*value);
  return out;
}

// Keeps the address of `value`, not a copy, so a temporary must not be passed if the reader is
// used later.
std::expected<ObjectReader, JsonError> ObjectReader::of(const Json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(JsonError{fmt::format("{}: expected an object", what)});
  return ObjectReader(value, what);
}

// The result points into the document and is nullptr when the member is missing; a member holding
// null gives a real pointer.
const Json* ObjectReader::find(std::string_view name) const {
  auto it = object_->find(name);
  return it == object_->end() ? nullptr : &*it;
}

JsonError ObjectReader::missing(std::string_view name) const {
  return JsonError{fmt::format("{}: missing member `{}`", what_, name)};
}

JsonError ObjectReader::wrong_type(std::string_view name, std::string_view expected) const {
  return JsonError{fmt::format("{}: member `{}` must be {}", what_, name, expected)};
}

std::expected<std::string, JsonError> ObjectReader::string(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::unexpected(missing(name));
  if (!v->is_string()) return std::unexpected(wrong_type(name, "a string"));
  return v->get<std::string>();
}

std::expected<std::string, JsonError> ObjectReader::string_or(std::string_view name,
                                                              std::string_view fallback) const {
  if (!find(name)) return std::string(fallback);
  return string(name);
}

std::expected<std::optional<std::string>, JsonError> ObjectReader::nullable_string(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(name, "a string or null"));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<bool, JsonError> ObjectReader::boolean(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::unexpected(missing(name));
  if (!v->is_boolean()) return std::unexpected(wrong_type(name, "a boolean"));
  return v->get<bool>();
}

// The fallback covers a missing member; one of the wrong type is still an error.
std::expected<bool, JsonError> ObjectReader::boolean_or(std::string_view name, bool fallback) const {
  if (!find(name)) return fallback;
  return boolean(name);
}

std::expected<const Json*, JsonError> ObjectReader::array(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::unexpected(missing(name));
  if (!v->is_array()) return std::unexpected(wrong_type(name, "an array"));
  return v;
}

std::expected<const Json*, JsonError> ObjectReader::array_or_empty(std::string_view name) const {
  // Static storage keeps the returned pointer valid after the call, as callers expect of a pointer
  // into the document.
  static const Json empty = Json::array();
  if (!find(name)) return &empty;
  return array(name);
}

}  // namespace vandrelix::support
