// A scanner of our own for the XML that workbook parts are in practice: UTF-8, well-formed, no
// DOCTYPE. It hands an XmlHandler the same events that expat does (names, attributes with their
// entities decoded and white space normalised, text in pieces), several times faster than
// expat's general tokenizer, which dominated the reading of a large sheet. Whatever it does not
// take (another encoding, a DOCTYPE, an unknown entity, markup longer than max_markup_bytes,
// nesting, bindings or attributes past what any workbook holds, a fault of any kind) it leaves
// to expat: it answers `unsure`, and the caller parses the part again with expat, from fresh
// state, whose verdict and message then hold. Expat's memory for a part is budgeted, which only
// parts of a hostile shape reach (a great many distinct names, say): the scanner may read one of
// those that expat refuses.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sheet/xml_events.hpp"

namespace vandrelix::native::sheet {

class XmlScanner {
 public:
  enum class Status {
    more,     // wants the next piece
    done,     // the document ended well
    stopped,  // the handler set its error
    unsure,   // expat must decide
  };

  explicit XmlScanner(XmlHandler& handler);

  // Scans the next piece of the part; `last` after the part's final piece.
  Status feed(std::span<const char> piece, bool last);

 private:
  // A name's namespace binding (an index into `bindings_`, npos for none) and where, in the
  // name as written, its local part begins. Names hold no copy of a namespace's URI, which may
  // be long and stand behind any number of names.
  struct Resolved {
    std::size_t binding, local;
  };
  // An open element; its name as written, which the end tag must match, lies in `stack_`.
  struct Open {
    std::size_t raw, raw_length;
    Resolved name;
    std::size_t bindings;  // namespace bindings in force before this element
  };
  struct RawAttribute {
    std::string_view name;   // as written, in the piece
    std::size_t local = 0;   // where its local name begins, 0 without a colon
    std::string_view value;  // in the piece, when it needs no decoding
    std::size_t decoded = 0, decoded_length = 0;  // else in `scratch_`
    bool plain = true;
  };
  struct Binding {
    std::string prefix, uri;
    std::size_t shadowed;  // the binding of the same prefix that this one hides, or npos
  };
  struct PrefixHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Status scan(std::string_view s, bool last, std::size_t& used);
  // Each answers the bytes it took, 0 when the piece ends before the construct does, or npos
  // for a fault.
  std::size_t text(std::string_view s, bool last);
  std::size_t markup(std::string_view s);
  std::size_t start_tag(std::string_view s);
  std::size_t end_tag(std::string_view s);
  std::size_t declaration(std::string_view s);

  void bind(std::string_view prefix, std::string_view uri);
  std::optional<Resolved> resolve(std::string_view raw, bool element) const;
  // The same through a cache, since parts declare their namespaces once, at the root.
  std::optional<Resolved> resolve_cached(std::string_view raw, bool element);
  XmlHandler::Name name_of(std::string_view raw, Resolved resolved) const;
  XmlHandler::Name top_name() const;
  void pop();
  void emit_text(std::string_view piece);

  XmlHandler& handler_;
  bool ns_;
  bool started_ = false;  // past the optional XML declaration's place
  bool root_seen_ = false;
  Status status_ = Status::more;
  std::string carry_;  // the start of a construct that the last piece cut
  std::size_t unfinished_ = 0;  // the carry's size when it was last scanned
  std::vector<Open> open_;
  std::string stack_;
  // What the open elements hold (their names, their bindings) and what one tag may: far past
  // any real part, and within what expat's budget takes, to which the rest is left.
  static constexpr std::size_t max_held = 1u << 20, max_attributes = 4096;
  std::vector<Binding> bindings_;
  std::size_t bound_bytes_ = 0;  // of the bindings' prefixes and URIs
  std::unordered_map<std::string, std::size_t, PrefixHash, std::equal_to<>> in_force_;  // by prefix
  struct CachedName {
    std::string raw;
    bool element;
    Resolved resolved;
  };
  static constexpr std::size_t max_resolved = 64, max_cached_name = 128;
  std::vector<CachedName> resolved_names_;  // emptied whenever the bindings change
  // Scratch of the current start tag: decoded values, the handler's list.
  std::string scratch_;
  std::vector<RawAttribute> attributes_;
  std::vector<XmlHandler::Attribute> list_;
};

}  // namespace vandrelix::native::sheet
