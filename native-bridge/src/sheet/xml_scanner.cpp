#include "sheet/xml_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/text.hpp"

namespace vandrelix::native::sheet {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xmlns_namespace = "http://www.w3.org/2000/xmlns/";

// What each byte may be, looked up once per byte on the hot path.
enum : std::uint8_t { space = 1, name_first = 2, name_rest = 4, plain_value = 8 };
constexpr std::array<std::uint8_t, 256> byte_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Names past ASCII are left to expat, which knows Unicode's name characters.
    bool first = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    bool rest = first || (c >= '0' && c <= '9') || c == '-' || c == '.';
    t[c] = static_cast<std::uint8_t>((c == ' ' || c == '\t' || c == '\n' || c == '\r' ? space : 0) |
                                     (first ? name_first : 0) | (rest ? name_rest : 0) |
                                     (c >= 0x20 && c < 0x80 && c != '&' && c != '<' ? plain_value : 0));
  }
  return t;
}();
bool has(char c, std::uint8_t kind) { return byte_classes[static_cast<unsigned char>(c)] & kind; }

bool is_space(char c) { return has(c, space); }
bool name_start(unsigned char c) { return byte_classes[c] & name_first; }
bool name_char(unsigned char c) { return byte_classes[c] & name_rest; }

// The length of the well-formed UTF-8 sequence of an XML character at s[0] (a byte >= 0x80),
// 0 when `s` ends inside it, npos when it is ill-formed or no XML character.
std::size_t utf8_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0) return npos;
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return 0;
    if ((b(i) & 0xC0) != 0x80) return npos;
  }
  if (n == 3) {
    if (c == 0xE0 && b(1) < 0xA0) return npos;
    if (c == 0xED && b(1) >= 0xA0) return npos;  // a surrogate half
    if (c == 0xEF && b(1) == 0xBF && b(2) >= 0xBE) return npos;  // U+FFFE, U+FFFF
  } else if (n == 4) {
    if (c == 0xF0 && b(1) < 0x90) return npos;
    if (c == 0xF4 && b(1) >= 0x90) return npos;
  }
  return n;
}

// Whether `s` holds only XML characters, in well-formed UTF-8.
bool xml_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_length(s.substr(i));
      if (n == 0 || n == npos) return false;
      i += n;
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class Entity { ok, more, bad };

// The entity or character reference at s[0] ('&'), appended to `out`.
Entity decode_entity(std::string_view s, std::size_t& length, std::string& out) {
  std::size_t semi = s.substr(0, 16).find(';');
  if (semi == npos) return s.size() < 16 ? Entity::more : Entity::bad;
  auto name = s.substr(1, semi - 1);
  length = semi + 1;
  if (name == "lt") return out += '<', Entity::ok;
  if (name == "gt") return out += '>', Entity::ok;
  if (name == "amp") return out += '&', Entity::ok;
  if (name == "quot") return out += '"', Entity::ok;
  if (name == "apos") return out += '\'', Entity::ok;
  if (name.size() < 2 || name[0] != '#') return Entity::bad;
  bool hex = name[1] == 'x';
  auto digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return Entity::bad;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'                ? c - '0'
            : hex && c >= 'a' && c <= 'f'       ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                                : -1;
    if (d < 0) return Entity::bad;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (value > 0x10FFFF) return Entity::bad;
  }
  if (!xml_char(value)) return Entity::bad;
  support::append_utf8(out, static_cast<char32_t>(value));
  return Entity::ok;
}

// Reads a name from s[i] on; answers where its local name begins (past its last colon), 0
// without a colon.
std::size_t scan_name(std::string_view s, std::size_t& i) {
  std::size_t local = 0;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!name_char(c)) break;
    if (c == ':') local = i + 1;
  }
  return local;
}

// A name's part on either side of its colon, in namespace mode: it starts as a name does and
// holds no colon.
bool local_name(std::string_view s) {
  return !s.empty() && name_start(static_cast<unsigned char>(s[0])) && s.find(':') == npos;
}

bool namespace_declaration(std::string_view attribute) {
  return attribute == "xmlns" || attribute.starts_with("xmlns:");
}

// A prefix is a local name and is never undeclared; xmlns is never declared and xml only as
// itself; no other prefix, nor the default, may name either reserved namespace.
bool may_declare(std::string_view attribute, std::string_view uri) {
  bool reserved = uri == xml_namespace || uri == xmlns_namespace;
  if (attribute.size() == 5) return !reserved;
  auto prefix = attribute.substr(6);
  if (!local_name(prefix) || uri.empty() || prefix == "xmlns") return false;
  return prefix == "xml" ? uri == xml_namespace : !reserved;
}

// Whether two of the items have equal keys: pairwise for the few attributes of a real tag,
// sorted for a tag of many, which pairwise would cost the square of their number.
template <class Item, class Key>
bool repeats(const std::vector<Item>& items, Key key) {
  constexpr std::size_t few = 16;
  if (items.size() <= few) {
    for (std::size_t a = 1; a < items.size(); ++a)
      for (std::size_t b = 0; b < a; ++b)
        if (key(items[a]) == key(items[b])) return true;
    return false;
  }
  std::vector<decltype(key(items.front()))> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key(item));
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

XmlScanner::XmlScanner(XmlHandler& handler) : handler_(handler), ns_(handler.namespaces()) {
  if (ns_) bind("xml", xml_namespace);
}

XmlScanner::Status XmlScanner::feed(std::span<const char> piece, bool last) {
  if (status_ != Status::more) return status_;
  std::size_t used = 0;
  if (carry_.empty()) {
    std::string_view s(piece.data(), piece.size());
    status_ = scan(s, last, used);
    if (status_ == Status::more) carry_.assign(s.substr(used));
  } else {
    carry_.append(piece.data(), piece.size());
    // The construct that the carry starts with is scanned again from its start, so only once
    // the carry has doubled since: a long construct then costs a few times its length, not its
    // square. Past the bound it is scanned at once, to tell whether it ended.
    if (!last && carry_.size() < 2 * unfinished_ && carry_.size() <= max_markup_bytes) return status_;
    status_ = scan(carry_, last, used);
    if (status_ == Status::more) carry_.erase(0, used);
  }
  unfinished_ = carry_.size();
  // Expat's road, which holds markup to the same bound, gives the part's verdict.
  if (status_ == Status::more && unfinished_ > max_markup_bytes) status_ = Status::unsure;
  return status_;
}

XmlScanner::Status XmlScanner::scan(std::string_view s, bool last, std::size_t& used) {
  std::size_t p = 0;
  if (!started_) {
    if (s.size() < 8 && !last) return Status::more;
    started_ = true;
    if (s.starts_with("\xEF\xBB\xBF")) p = 3;
    auto rest = s.substr(p);
    if (rest.size() > 5 && rest.starts_with("<?xml") && is_space(rest[5])) {
      std::size_t n = declaration(rest);
      if (n == 0 || n == npos) return Status::unsure;
      p += n;
    }
  }
  while (p < s.size()) {
    auto rest = s.substr(p);
    std::size_t n = rest[0] == '<' ? markup(rest) : text(rest, last);
    if (status_ != Status::more) return status_;
    if (n == npos) return Status::unsure;
    if (handler_.error) return Status::stopped;
    if (n == 0) break;
    p += n;
  }
  used = p;
  if (!last) return Status::more;
  if (p < s.size() || !open_.empty() || !root_seen_) return Status::unsure;
  return Status::done;
}

// version, then encoding and standalone if given, in this order; the encoding must be UTF-8.
std::size_t XmlScanner::declaration(std::string_view s) {
  std::size_t end = s.find("?>");
  if (end == npos) return 0;
  auto body = s.substr(5, end - 5);
  std::size_t i = 0;
  auto pseudo = [&](std::string_view name, std::string& value) {
    std::size_t at = i;
    if (at >= body.size() || !is_space(body[at])) return false;
    while (at < body.size() && is_space(body[at])) ++at;
    if (body.substr(at, name.size()) != name) return false;
    at += name.size();
    while (at < body.size() && is_space(body[at])) ++at;
    if (at >= body.size() || body[at] != '=') return false;
    ++at;
    while (at < body.size() && is_space(body[at])) ++at;
    if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) return false;
    auto close = body.find(body[at], at + 1);
    if (close == npos) return false;
    value.assign(body.substr(at + 1, close - at - 1));
    i = close + 1;
    return true;
  };
  std::string value;
  if (!pseudo("version", value) || value != "1.0") return npos;
  if (pseudo("encoding", value)) {
    for (char& c : value) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (value != "UTF-8") return npos;
  }
  if (pseudo("standalone", value) && value != "yes" && value != "no") return npos;
  while (i < body.size() && is_space(body[i])) ++i;
  if (i != body.size()) return npos;
  return end + 2;
}

std::size_t XmlScanner::text(std::string_view s, bool last) {
  auto lt = s.find('<');
  bool cut = lt == npos && !last;  // the piece may end inside something
  auto run = s.substr(0, lt == npos ? s.size() : lt);
  if (open_.empty()) {
    // Outside the root only white space.
    for (char c : run)
      if (!is_space(c)) return npos;
    return run.size();
  }
  std::size_t segment = 0, i = 0;
  std::string decoded;
  auto flush = [&](std::size_t to) {
    if (to > segment) emit_text(run.substr(segment, to - segment));
  };
  while (i < run.size()) {
    auto c = static_cast<unsigned char>(run[i]);
    if (c >= 0x20 && c < 0x80 && c != '&' && c != ']') {
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '&') {
      flush(i);
      std::size_t length = 0;
      decoded.clear();
      auto e = decode_entity(run.substr(i), length, decoded);
      if (e == Entity::more && cut) return i;
      if (e != Entity::ok) return npos;
      emit_text(decoded);
      i += length;
      segment = i;
    } else if (c == '\r') {
      flush(i);
      if (i + 1 == run.size() && cut) return i;
      emit_text("\n");
      i += i + 1 < run.size() && run[i + 1] == '\n' ? 2 : 1;
      segment = i;
    } else if (c == ']') {
      if (i + 2 >= run.size() && cut) {
        flush(i);
        return i;
      }
      if (i + 2 < run.size() && run[i + 1] == ']' && run[i + 2] == '>') return npos;
      ++i;
    } else if (c < 0x20) {
      return npos;
    } else {
      std::size_t n = utf8_length(run.substr(i));
      if (n == 0 && cut) {
        flush(i);
        return i;
      }
      if (n == 0 || n == npos) return npos;
      i += n;
    }
  }
  flush(run.size());
  return run.size();
}

std::size_t XmlScanner::markup(std::string_view s) {
  if (s.size() < 2) return 0;
  if (s[1] == '/') return end_tag(s);
  if (s[1] == '?') {
    std::size_t end = s.find("?>", 2);
    if (end == npos) return 0;
    // A target name, then white space or the end; "xml" is a declaration out of place.
    std::size_t i = 2;
    if (!name_start(static_cast<unsigned char>(s[i]))) return npos;
    while (name_char(static_cast<unsigned char>(s[i]))) ++i;
    auto target = s.substr(2, i - 2);
    if (i != end && !is_space(s[i])) return npos;
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l')
      return npos;
    if (target.find(':') != npos || !xml_chars(s.substr(i, end - i))) return npos;
    return end + 2;
  }
  if (s[1] != '!') return start_tag(s);
  if (s.size() < 9) return 0;
  if (s.starts_with("<!--")) {
    std::size_t dashes = s.find("--", 4);
    if (dashes == npos || dashes + 2 >= s.size()) return 0;
    if (s[dashes + 2] != '>' || !xml_chars(s.substr(4, dashes - 4))) return npos;
    return dashes + 3;
  }
  if (s.starts_with("<![CDATA[")) {
    if (open_.empty()) return npos;
    std::size_t end = s.find("]]>", 9);
    if (end == npos) return 0;
    auto body = s.substr(9, end - 9);
    if (!xml_chars(body)) return npos;
    // Line ends become line feeds, as in text.
    std::size_t segment = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\r') continue;
      if (i > segment) emit_text(body.substr(segment, i - segment));
      emit_text("\n");
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      segment = i + 1;
    }
    if (body.size() > segment) emit_text(body.substr(segment));
    return end + 3;
  }
  // A DOCTYPE as well: expat tells one it refuses from markup that only looks like one.
  return npos;
}

std::size_t XmlScanner::start_tag(std::string_view s) {
  std::size_t i = 1;
  if (!name_start(static_cast<unsigned char>(s[i]))) return npos;
  std::size_t raw_local = scan_name(s, i);
  if (i >= s.size()) return 0;
  auto raw_name = s.substr(1, i - 1);
  if (raw_local) raw_local -= 1;
  scratch_.clear();
  attributes_.clear();
  bool closed = false;
  for (;;) {
    std::size_t before = i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return 0;
    if (s[i] == '>') {
      ++i;
      break;
    }
    if (s[i] == '/') {
      if (i + 1 >= s.size()) return 0;
      if (s[i + 1] != '>') return npos;
      i += 2;
      closed = true;
      break;
    }
    if (i == before || !name_start(static_cast<unsigned char>(s[i]))) return npos;
    std::size_t name_begin = i;
    std::size_t attribute_local = scan_name(s, i);
    auto attribute = s.substr(name_begin, i - name_begin);
    if (attribute_local) attribute_local -= name_begin;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return 0;
    if (s[i] != '=') return npos;
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return 0;
    char quote = s[i];
    if (quote != '"' && quote != '\'') return npos;
    std::size_t close = s.find(quote, i + 1);
    if (close == npos) return 0;
    auto value = s.substr(i + 1, close - i - 1);
    i = close + 1;
    if (attributes_.size() == max_attributes) return npos;
    // Filled where it lies: a copy of the whole costs more than the rest of the attribute.
    auto& a = attributes_.emplace_back();
    a.name = attribute;
    a.local = attribute_local;
    a.value = value;
    for (std::size_t k = 0; k < value.size();) {
      std::size_t plain = k;
      while (plain < value.size() && has(value[plain], plain_value)) ++plain;
      if (plain == value.size() && a.plain) break;
      if (a.plain) {
        // The first character to decode: the value is built in the scratch from here on.
        a.plain = false;
        a.decoded = scratch_.size();
      }
      scratch_.append(value.substr(k, plain - k));
      k = plain;
      if (k == value.size()) break;
      auto c = static_cast<unsigned char>(value[k]);
      if (c == '<') return npos;
      if (c == '&') {
        std::size_t length = 0;
        if (decode_entity(value.substr(k), length, scratch_) != Entity::ok) return npos;
        k += length;
      } else if (c == '\t' || c == '\n' || c == '\r') {
        // Line ends first become one line feed, then every one of these a space.
        scratch_ += ' ';
        k += c == '\r' && k + 1 < value.size() && value[k + 1] == '\n' ? 2 : 1;
      } else if (c < 0x20) {
        return npos;
      } else {
        std::size_t n = utf8_length(value.substr(k));
        if (n == 0 || n == npos) return npos;
        scratch_.append(value.substr(k, n));
        k += n;
      }
    }
    if (!a.plain) a.decoded_length = scratch_.size() - a.decoded;
  }
  if (open_.empty() && root_seen_) return npos;  // a second root
  root_seen_ = true;
  // Decoded values are read only now that the scratch no longer moves.
  for (auto& a : attributes_)
    if (!a.plain) a.value = std::string_view(scratch_).substr(a.decoded, a.decoded_length);
  if (repeats(attributes_, [](const RawAttribute& a) { return a.name; })) return npos;

  // Namespace declarations are bound before any name is resolved, and are no attributes.
  std::size_t bindings = bindings_.size();
  list_.clear();
  Resolved element{npos, raw_local};
  if (ns_) {
    for (const auto& a : attributes_)
      if (namespace_declaration(a.name)) {
        if (!may_declare(a.name, a.value)) return npos;
        bind(a.name.size() == 5 ? std::string_view() : a.name.substr(6), a.value);
      }
    for (const auto& a : attributes_) {
      if (namespace_declaration(a.name)) continue;
      auto resolved = resolve_cached(a.name, false);
      if (!resolved) return npos;
      list_.push_back({name_of(a.name, *resolved), a.value});
    }
    if (repeats(list_, [](const XmlHandler::Attribute& a) { return std::pair(a.name.ns, a.name.local); }))
      return npos;
    auto resolved = resolve_cached(raw_name, true);
    if (!resolved) return npos;
    element = *resolved;
  } else {
    for (const auto& a : attributes_) list_.push_back({name_of(a.name, {npos, a.local}), a.value});
  }
  open_.push_back({stack_.size(), raw_name.size(), element, bindings});
  stack_.append(raw_name);
  if (open_.size() * sizeof(Open) + stack_.size() + bound_bytes_ > max_held) return npos;
  auto name = top_name();
  handler_.start(name, XmlHandler::Attributes(list_));
  if (closed) {
    if (!handler_.error) handler_.end(name);
    pop();
  }
  return i;
}

std::size_t XmlScanner::end_tag(std::string_view s) {
  std::size_t i = 2;
  while (i < s.size() && name_char(static_cast<unsigned char>(s[i]))) ++i;
  auto raw = s.substr(2, i - 2);
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return 0;
  if (s[i] != '>' || open_.empty()) return npos;
  const auto& top = open_.back();
  if (std::string_view(stack_).substr(top.raw, top.raw_length) != raw) return npos;
  handler_.end(top_name());
  pop();
  return i + 1;
}

XmlHandler::Name XmlScanner::top_name() const {
  const auto& top = open_.back();
  return name_of(std::string_view(stack_).substr(top.raw, top.raw_length), top.name);
}

// With namespaces the binding's URI, as expat reports it ("uri\x01local", which package.cpp
// splits), else the name's prefix.
XmlHandler::Name XmlScanner::name_of(std::string_view raw, Resolved resolved) const {
  auto local = raw.substr(resolved.local);
  if (ns_) return {resolved.binding == npos ? std::string_view() : bindings_[resolved.binding].uri, local};
  return {resolved.local == 0 ? std::string_view() : raw.substr(0, resolved.local - 1), local};
}

void XmlScanner::bind(std::string_view prefix, std::string_view uri) {
  std::size_t at = bindings_.size();
  auto [in_force, fresh] = in_force_.try_emplace(std::string(prefix), at);
  std::size_t shadowed = fresh ? npos : std::exchange(in_force->second, at);
  bindings_.push_back({std::string(prefix), std::string(uri), shadowed});
  bound_bytes_ += prefix.size() + uri.size();
  resolved_names_.clear();
}

void XmlScanner::pop() {
  const auto& top = open_.back();
  if (bindings_.size() != top.bindings) resolved_names_.clear();
  for (; bindings_.size() > top.bindings; bindings_.pop_back()) {
    const auto& b = bindings_.back();
    bound_bytes_ -= b.prefix.size() + b.uri.size();
    if (b.shadowed == npos) {
      in_force_.erase(b.prefix);
    } else {
      in_force_.find(b.prefix)->second = b.shadowed;
    }
  }
  stack_.resize(top.raw);
  open_.pop_back();
}

// A prefixed name needs its prefix bound and a local part that may start a name; an unprefixed
// element is in the default namespace, an unprefixed attribute in none.
std::optional<XmlScanner::Resolved> XmlScanner::resolve(std::string_view raw, bool element) const {
  auto colon = raw.find(':');
  std::string_view prefix;
  if (colon != npos) {
    prefix = raw.substr(0, colon);
    if (prefix.empty() || !local_name(raw.substr(colon + 1))) return std::nullopt;
  } else if (!element) {
    return Resolved{npos, 0};
  }
  auto binding = in_force_.find(prefix);
  if (binding == in_force_.end()) return colon == npos ? std::optional(Resolved{npos, 0}) : std::nullopt;
  return Resolved{binding->second, colon == npos ? 0 : colon + 1};
}

std::optional<XmlScanner::Resolved> XmlScanner::resolve_cached(std::string_view raw, bool element) {
  for (const auto& r : resolved_names_)
    if (r.element == element && r.raw == raw) return r.resolved;
  auto resolved = resolve(raw, element);
  if (resolved && resolved_names_.size() < max_resolved && raw.size() <= max_cached_name)
    resolved_names_.push_back({std::string(raw), element, *resolved});
  return resolved;
}

void XmlScanner::emit_text(std::string_view piece) {
  if (!piece.empty() && !handler_.error) handler_.text(piece);
}

}  // namespace vandrelix::native::sheet
