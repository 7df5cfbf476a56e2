// The events of one XML part, as the part's parsers (expat through the package, and our own
// scanner) hand them to a reader of a format.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vandrelix::native::sheet {

// The longest piece of markup (a tag with its attributes, a comment, a processing instruction,
// a declaration) that a part may hold: the parsers keep such a piece whole until it ends, and a
// longer one is the part's damage. Character data (text, CDATA sections) is handed on in pieces
// and has no such bound. Real parts hold nothing near it: the longest markup they need is a
// cell whose attribute carries a cell's text, at most 262,144 bytes, six times that escaped
// (&quot;), with room to spare for the tag's other attributes.
constexpr std::size_t max_markup_bytes = 4u << 20;

// Receives the events of one XML part. Names are split into namespace and local name: the
// namespace is its URI for a handler that asks for namespaces, else the name's prefix (quicker,
// for handlers that match local names only). A handler sets an error with fail() to stop.
class XmlHandler {
 public:
  struct Name {
    std::string_view ns;
    std::string_view local;
  };
  struct Attribute {
    Name name;
    std::string_view value;
  };
  class Attributes {
   public:
    explicit Attributes(std::span<const Attribute> list) : list_(list) {}
    // The value of the attribute with this local name (and namespace, when given).
    std::optional<std::string_view> find(std::string_view local,
                                         std::optional<std::string_view> ns = std::nullopt) const {
      for (const auto& a : list_)
        if (a.name.local == local && (!ns || a.name.ns == *ns)) return a.value;
      return std::nullopt;
    }

   private:
    std::span<const Attribute> list_;
  };

  virtual ~XmlHandler() = default;
  virtual bool namespaces() const { return false; }
  virtual void start(Name name, const Attributes& attributes) = 0;
  virtual void end(Name name) = 0;
  virtual void text(std::string_view) {}

  void fail(std::string message) {
    if (!error) error = std::move(message);
  }
  std::optional<std::string> error;
};

}  // namespace vandrelix::native::sheet
