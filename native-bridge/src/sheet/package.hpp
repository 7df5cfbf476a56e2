// The zip layer under xlsx, xlsb and ods: a read-only archive whose parts are streamed through
// zip_fread (never inflated whole; a large part on a second thread), XML parts parsed by expat or
// by our scanner as they stream, and the package relationships of the Office formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/xml_events.hpp"

struct zip;

namespace vandrelix::native::sheet {

class Package {
 public:
  // Opens the archive read-only.
  static std::expected<Package, std::string> open(const std::string& path);
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  bool has(const std::string& part) const;

  // Streams the part's bytes to `sink` in pieces; a sink that returns false stops the read.
  std::expected<void, std::string> stream(const std::string& part,
                                          const std::function<bool(std::span<const char>)>& sink) const;

  // Parses an XML part; a DOCTYPE is refused (so are the entity tricks that need one). With
  // the scanner (see XmlScanner), a part that it leaves to expat answers `left_to_expat`: the
  // caller then parses it again with expat, from fresh state.
  enum class Engine { expat, scanner };
  static const std::string left_to_expat;
  std::expected<void, std::string> parse_xml(const std::string& part, XmlHandler& handler,
                                             Engine engine = Engine::expat) const;

  struct Relationship {
    std::string id;
    std::string type;  // the relationship type's last path segment: "worksheet", "chartsheet", ...
    std::string target;  // the part name, resolved against the source part
  };
  // The relationships of `part` ("" for the package's own); none when it has no rels part.
  std::expected<std::vector<Relationship>, std::string> relationships(const std::string& part) const;

 private:
  explicit Package(zip* archive) : archive_(archive) {}
  std::expected<void, std::string> scan_xml(const std::string& part, XmlHandler& handler) const;
  zip* archive_ = nullptr;
};

// Resolves a relationship target, relative to the folder of `source` or absolute ("/xl/...").
std::string resolve_part(const std::string& source, std::string_view target);

// How stream() reads a large part: `read` fills blocks on a thread of its own while `sink` takes
// the filled ones, in order, on the caller's. `read` answers a block's length, 0 at the end or
// less on a failure; it is handed the thread's stop token, which is requested once the sink has
// stopped. True when the whole part went to `sink` or the sink stopped, false when `read`
// failed, none when no thread could be started.
using BlockReader = std::function<std::int64_t(std::span<char>, std::stop_token)>;
std::optional<bool> pipe_blocks(const BlockReader& read,
                                const std::function<bool(std::span<const char>)>& sink);

}  // namespace vandrelix::native::sheet

namespace vandrelix::native::sheet {

// The workbook part of an Office package (xl/workbook.xml or xl/workbook.bin), named by the
// package's own relationships.
std::expected<std::string, std::string> office_main_part(const Package& package);

// The first sheet's relationship among the workbook's; an error when it has none.
std::expected<Package::Relationship, std::string> sheet_relationship(
    const std::vector<Package::Relationship>& relationships, const std::string& id,
    const std::string& sheet_name);

// The shared strings part among the workbook's relationships, if any.
std::optional<std::string> shared_strings_part(
    const std::vector<Package::Relationship>& relationships);

}  // namespace vandrelix::native::sheet
