// What a part of a hostile shape may cost the parsers: expat's memory for a part has a budget,
// past which the part is damaged, and the scanner holds no copy of a namespace's URI per name and
// leaves nesting past its bound to expat. The scanner's allocations are counted by this test
// program's own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sheet/package.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::sheet::Package;
using vandrelix::native::sheet::XmlHandler;

namespace {

std::atomic<std::size_t> in_use = 0, peak = 0;
constexpr std::size_t header = alignof(std::max_align_t);

void* counted(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + header));
  if (!block) throw std::bad_alloc();
  *block = size;
  std::size_t now = in_use += size;
  for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return reinterpret_cast<char*>(block) + header;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - header);
  in_use -= *block;
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

class Quiet : public XmlHandler {
 public:
  explicit Quiet(bool namespaces) : namespaces_(namespaces) {}
  bool namespaces() const override { return namespaces_; }
  void start(Name, const Attributes&) override {}
  void end(Name) override {}

 private:
  bool namespaces_;
};

struct Outcome {
  std::string error;
  std::size_t peak_growth;  // of what operator new holds, while the part is parsed
};

Outcome parse(const Package& package, bool namespaces, Package::Engine engine) {
  Quiet handler(namespaces);
  std::size_t before = in_use;
  peak = before;
  auto parsed = package.parse_xml("p.xml", handler, engine);
  return {parsed ? "" : parsed.error(), peak - before};
}

struct Part {
  TempDir dir;
  std::string file = dir.file("p.zip");
  std::expected<Package, std::string> package;
  explicit Part(const std::string& xml) : package((write_zip(file, {{"p.xml", xml}}), Package::open(file))) {}
};

const std::string long_uri(64 << 10, 'u');
const std::string too_much = "p.xml: needs more than 33554432 bytes to parse";

TEST(XmlMemory, NamesHoldNoCopyOfTheirNamespace) {
  std::string nested = "<r xmlns:p=\"" + long_uri + "\"><p:c>";
  for (int i = 0; i < 10000; ++i) nested += "<p:a>";
  for (int i = 0; i < 10000; ++i) nested += "</p:a>";
  nested += "</p:c></r>";
  std::string attributes = "<r xmlns:p=\"" + long_uri + "\"><c";
  for (int i = 0; i < 2000; ++i) attributes += " p:a" + std::to_string(i) + "=\"\"";
  attributes += "/></r>";
  for (const auto& xml : {nested, attributes}) {
    Part part(xml);
    auto ours = parse(*part.package, true, Package::Engine::scanner);
    EXPECT_EQ(ours.error, "");
    EXPECT_LT(ours.peak_growth, 4u << 20) << xml.substr(long_uri.size() + 12, 40);
  }
}

// Expat spells out every prefixed attribute's name with its namespace's URI: 2,000 of them with
// a URI of 64 KiB pass its budget.
TEST(XmlMemory, ExpatsMemoryForAPartHasABudget) {
  std::string attributes = "<r xmlns:p=\"" + long_uri + "\"><c";
  for (int i = 0; i < 2000; ++i) attributes += " p:a" + std::to_string(i) + "=\"\"";
  attributes += "/></r>";
  Part part(attributes);
  EXPECT_EQ(parse(*part.package, true, Package::Engine::expat).error, too_much);
}

// Nesting past the scanner's bound is left to expat, whose budget then refuses it; what the
// scanner held meanwhile stays small.
TEST(XmlMemory, DeepNestingIsLeftToExpatAndRefusedWithinTheBudget) {
  std::string xml;
  for (int i = 0; i < 400000; ++i) xml += "<a>";
  Part part(xml);
  for (bool namespaces : {false, true}) {
    auto ours = parse(*part.package, namespaces, Package::Engine::scanner);
    EXPECT_EQ(ours.error, Package::left_to_expat);
    EXPECT_LT(ours.peak_growth, 4u << 20);
    EXPECT_EQ(parse(*part.package, namespaces, Package::Engine::expat).error, too_much);
  }
}

}  // namespace
