// The scanner against expat: on the XML it takes it hands a handler the very events expat does,
// in both name modes, however the pieces cut the document; whatever is not well-formed, in
// either name mode, it leaves to expat, a DOCTYPE too, which expat refuses; markup past its
// bound is the part's damage on either road.
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "sheet/package.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::sheet::max_markup_bytes;
using vandrelix::native::sheet::Package;
using vandrelix::native::sheet::XmlHandler;

namespace {

// Writes each event as a line; consecutive texts are joined, as pieces may cut them anywhere.
class Recorder : public XmlHandler {
 public:
  explicit Recorder(bool namespaces) : namespaces_(namespaces) {}
  bool namespaces() const override { return namespaces_; }
  void start(Name name, const Attributes& attributes) override {
    flush();
    log += "start " + std::string(name.ns) + "|" + std::string(name.local);
    for (const char* local : {"r", "t", "a", "b", "space", "name", "id", "lang"})
      if (auto v = attributes.find(local)) log += std::string(" ") + local + "=[" + std::string(*v) + "]";
    log += "\n";
  }
  void end(Name name) override {
    flush();
    log += "end " + std::string(name.ns) + "|" + std::string(name.local) + "\n";
  }
  void text(std::string_view t) override { pending_ += t; }
  std::string done() {
    flush();
    return log;
  }
  std::string log;

 private:
  void flush() {
    if (!pending_.empty()) log += "text [" + pending_ + "]\n";
    pending_.clear();
  }
  bool namespaces_;
  std::string pending_;
};

struct Parsed {
  std::string events, error;
};

Parsed parse(const std::string& xml, bool namespaces, Package::Engine engine) {
  TempDir dir;
  auto file = dir.file("p.zip");
  write_zip(file, {{"p.xml", xml}});
  auto package = Package::open(file);
  Recorder recorder(namespaces);
  auto parsed = package->parse_xml("p.xml", recorder, engine);
  return {recorder.done(), parsed ? "" : parsed.error()};
}

// As the readers parse a part: with the scanner, and again with expat when it leaves the part.
Parsed read(const std::string& xml, bool namespaces) {
  auto ours = parse(xml, namespaces, Package::Engine::scanner);
  return ours.error == Package::left_to_expat ? parse(xml, namespaces, Package::Engine::expat) : ours;
}

const std::string well_formed[] = {
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\r\n<worksheet xmlns=\"urn:main\" xmlns:x=\"urn:x\"><sheetData><row r=\"1\" spans=\"1:3\">"
    R"(<c r="A1" t="s"><v>0</v></c><c r='B1' t = "inlineStr" ><is><t xml:space="preserve"> a &lt;&amp;&gt; &quot;&apos; &#65;&#x1F600; 山</t></is></c>)"
    R"(<x:c r="C1"><x:v>1.5</x:v></x:c></row></sheetData></worksheet >)",
    "\xEF\xBB\xBF<a b=\"line\r\nend\ttab&#10;ref\" r=\"&lt;\">x\r\ny\rz<![CDATA[<not> &amp; \r\n]]><!-- a comment -->"
    "<?pi some data?><e/><e a='1' b=\"2\"/></a>\n<!-- after -->\n",
    R"(<root xmlns:p="urn:one"><p:inner xmlns:p="urn:two" p:a="x"><p:deep/></p:inner><p:inner/><d xmlns="urn:d"><e xmlns=""/></d></root>)",
    "<a>]] ] > \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 &#x9;</a>",
};

TEST(XmlScanner, HandsTheEventsExpatHands) {
  for (const auto& xml : well_formed) {
    for (bool namespaces : {false, true}) {
      auto expat = parse(xml, namespaces, Package::Engine::expat);
      ASSERT_EQ(expat.error, "") << xml;
      auto ours = parse(xml, namespaces, Package::Engine::scanner);
      EXPECT_EQ(ours.error, "") << xml;
      EXPECT_EQ(ours.events, expat.events) << xml << (namespaces ? " (namespaces)" : "");
    }
  }
}

// More distinct names than the scanner keeps resolved, in one tag and across the document, and
// more namespace bindings than a real part declares, some hidden and shown again.
TEST(XmlScanner, ManyNamesReadAlike) {
  std::string xml = "<root xmlns:p=\"urn:one\" xmlns:q=\"urn:q\"><many";
  for (int i = 0; i < 80; ++i) xml += " q:a" + std::to_string(i) + "=\"v\"";
  xml += " p:a=\"last\"/>";
  for (int i = 0; i < 80; ++i) xml += "<p:e" + std::to_string(i) + " p:t=\"" + std::to_string(i) + "\"/>";
  xml += "<p:e1 p:r=\"again\"><q:e2 r=\"plain\"/></p:e1>";
  xml += "<bound";
  for (int i = 0; i < 300; ++i) xml += " xmlns:n" + std::to_string(i) + "=\"urn:" + std::to_string(i % 7) + "\"";
  xml += ">";
  for (int i = 0; i < 300; i += 3) {
    auto n = "n" + std::to_string(i);
    xml += "<" + n + ":e " + n + ":a=\"1\"><" + n + ":f xmlns:" + n + "=\"urn:inner\" " + n + ":b=\"2\"/></" + n + ":e>";
  }
  xml += "<p:e xmlns:p=\"urn:two\"/><p:e/></bound></root>";
  for (bool namespaces : {false, true}) {
    auto expat = parse(xml, namespaces, Package::Engine::expat);
    auto ours = parse(xml, namespaces, Package::Engine::scanner);
    ASSERT_EQ(expat.error, "");
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.events, expat.events);
  }
}

TEST(XmlScanner, PiecesMayCutEverything) {
  // Over 4 MiB, so a second thread inflates it in pieces that fall everywhere in the pattern.
  std::string body;
  const std::string unit =
      "<c r=\"A1\" t=\"s\"><v>12</v></c><c a=\"x&amp;y\r\nz\"><is><t>a&#x1F600;b&lt;\r\n\xE5\xB1\xB1</t></is></c>"
      "<!-- c --><![CDATA[d]]>]<?p q?><e\n/>";
  while (body.size() < (5u << 20)) body += unit;
  auto xml = "<worksheet xmlns=\"urn:main\"><sheetData>" + body + "</sheetData></worksheet>";
  for (bool namespaces : {false, true}) {
    auto expat = parse(xml, namespaces, Package::Engine::expat);
    auto ours = parse(xml, namespaces, Package::Engine::scanner);
    ASSERT_EQ(expat.error, "");
    EXPECT_EQ(ours.error, "");
    EXPECT_TRUE(ours.events == expat.events) << "the events differ";
  }
}

TEST(XmlScanner, LeavesWhatIsNotWellFormedToExpat) {
  const std::string faulty[] = {
      "<a><b></a></b>", "<a>", "<a/><b/>", "<a/>text", "text<a/>", "<a>&nbsp;</a>", "<a>&#0;</a>",
      "<a>&#xD800;</a>", "<a b=c/>", "<a b=\"1\" b=\"2\"/>", "<a b=\"<\"/>", "<a>\xC3</a>",
      "<a>\xED\xA0\x80</a>", "<a>\x01</a>", "<a>]]></a>", "<a><!-- - -- --></a>", "<1a/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", "<a><?xml version=\"1.0\"?></a>",
      "<p:a/>", "", "<a", "<a></a",
  };
  for (const auto& xml : faulty) {
    for (bool namespaces : {false, true}) {
      auto ours = parse(xml, namespaces, Package::Engine::scanner);
      auto expat = parse(xml, namespaces, Package::Engine::expat);
      // What expat takes (a prefix without namespaces, Latin-1) the scanner reads alike or
      // leaves to it; what expat refuses the scanner always leaves to it.
      if (expat.error.empty() && ours.error.empty()) {
        EXPECT_EQ(ours.events, expat.events) << xml;
      } else {
        EXPECT_EQ(ours.error, Package::left_to_expat) << xml << " expat: " << expat.error;
      }
    }
  }
}

// A document as a failure message shows it: control bytes and others past ASCII escaped.
std::string shown(const std::string& xml) {
  std::string out;
  for (unsigned char c : xml) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Flipped, dropped and doubled bytes of the documents above: whatever expat refuses the scanner
// leaves to it, and whatever both take reads alike.
TEST(XmlScanner, AgreesWithExpatOnDamagedCopies) {
  std::mt19937 random(28);
  const std::string specials = "<>&;\"'/=!?[]-x:#\r\n \xC3\xA9\x80";
  int refused = 0;
  for (int i = 0; i < 600; ++i) {
    std::string xml = well_formed[static_cast<std::size_t>(i) % std::size(well_formed)];
    for (int k = 0, n = 1 + static_cast<int>(random() % 3); k < n; ++k) {
      std::size_t at = random() % xml.size();
      switch (random() % 3) {
        case 0: xml[at] = specials[random() % specials.size()]; break;
        case 1: xml.erase(at, 1); break;
        default: xml.insert(at, 1, xml[at]);
      }
    }
    bool namespaces = i % 2 == 1;
    auto expat = parse(xml, namespaces, Package::Engine::expat);
    auto ours = parse(xml, namespaces, Package::Engine::scanner);
    if (!expat.error.empty()) {
      ++refused;
      EXPECT_EQ(ours.error, Package::left_to_expat) << shown(xml) << "\nexpat: " << expat.error;
    } else if (ours.error.empty()) {
      EXPECT_EQ(ours.events, expat.events) << shown(xml);
    } else {
      EXPECT_EQ(ours.error, Package::left_to_expat) << shown(xml);
    }
  }
  EXPECT_GT(refused, 100);
}

// Namespace rules that expat enforces in namespace mode: reserved prefixes and names, attributes
// whose expanded names are equal, names that are no qualified names. Without namespaces expat
// takes the documents whose names are plain XML names. A DOCTYPE anywhere is left to expat too.
TEST(XmlScanner, LeavesWhatExpatRefusesForItsNamesToExpat) {
  const std::string xml_ns = "http://www.w3.org/XML/1998/namespace";
  const std::string xmlns_ns = "http://www.w3.org/2000/xmlns/";
  std::string many_attributes = "<r xmlns:p=\"urn:p\"";
  for (int i = 0; i < 40; ++i) many_attributes += " p:a" + std::to_string(i) + "=\"\" a" + std::to_string(i) + "=\"\"";
  const std::string documents[] = {
      "<r xmlns:xml=\"urn:other\"/>",
      "<r xmlns:xml=\"" + xml_ns + "\" xml:lang=\"en\"/>",
      "<r xmlns:xmlns=\"urn:x\"/>",
      "<r xmlns:xmlns=\"" + xmlns_ns + "\"/>",
      "<r xmlns:a=\"" + xml_ns + "\"/>",
      "<r xmlns=\"" + xml_ns + "\"/>",
      "<r xmlns:a=\"" + xmlns_ns + "\"/>",
      "<r xmlns=\"" + xmlns_ns + "\"/>",
      "<r><s xmlns:a=\"" + xml_ns + "\"/></r>",
      "<r xmlns:a=\"u\" xmlns:b=\"u\" a:x=\"\" b:x=\"\"/>",
      "<r xmlns:a=\"u\"><s xmlns:b=\"u\" b:x=\"1\" a:x=\"2\"/></r>",
      "<r xmlns:a=\"u\" xmlns=\"u\" a:x=\"\" x=\"\"/>",
      "<r xmlns:x=\"" + xml_ns + "\" xml:lang=\"en\" x:lang=\"fr\"/>",
      "<table:table-cell xmlns:table=\"urn:t\" xmlns:office=\"urn:o\" xmlns:o=\"urn:o\" "
      "office:value=\"1\" o:value=\"2\"/>",
      "<r xmlns:text=\"urn:t\"><text:1s/></r>",
      "<r xmlns:text=\"urn:t\"><text:-s/></r>",
      "<r xmlns:text=\"urn:t\"><text:.s/></r>",
      "<r xmlns:a=\"u\" a:1x=\"\"/>",
      "<r xmlns:a=\"u\" a:-x=\"\"/>",
      "<r xmlns:a:b=\"u\"/>",
      "<r xmlns:a:b=\"u\"><a:b:c/></r>",
      "<r xmlns:1a=\"u\"/>",
      "<r xmlns:-a=\"u\"/>",
      "<r xmlns:a=\"u\" a:b:c=\"\"/>",
      "<a:b:c xmlns:a=\"u\"/>",
      "<xmlns:a/>",
      "<r xmlns:a=\"u\"><xmlns:a/></r>",
      many_attributes + " a39=\"again\"/>",
      many_attributes + " xmlns:q=\"urn:p\" q:a7=\"again\"/>",
      many_attributes + "/>",
      "<r><!DOCTYPE r></r>",
      "<r/><!DOCTYPE r>",
      "<r/><!DOCTYPE",
      "<!DOCTYPE",
      "<!DOCTYPEr><r/>",
      "<!DOCTYPE r SYSTEM><r/>",
  };
  for (const auto& xml : documents) {
    for (bool namespaces : {false, true}) {
      auto ours = parse(xml, namespaces, Package::Engine::scanner);
      auto expat = parse(xml, namespaces, Package::Engine::expat);
      if (expat.error.empty() && ours.error.empty()) {
        EXPECT_EQ(ours.events, expat.events) << xml;
      } else {
        EXPECT_EQ(ours.error, Package::left_to_expat)
            << xml << (namespaces ? " (namespaces)" : "") << " expat: " << expat.error;
      }
    }
  }
}

TEST(XmlScanner, ADoctypeIsRefused) {
  for (const std::string xml : {R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY e "eeee">]><a>&e;</a>)",
                                R"(<!DOCTYPE a SYSTEM "a.dtd"><a/>)"}) {
    for (bool namespaces : {false, true}) {
      EXPECT_EQ(read(xml, namespaces).error, "p.xml: a DOCTYPE is not accepted") << xml;
      EXPECT_EQ(parse(xml, namespaces, Package::Engine::expat).error, "p.xml: a DOCTYPE is not accepted");
    }
  }
}

// The parsers hold a piece of markup whole until it ends: one longer than the bound is the
// part's damage, whichever parser meets it.
TEST(XmlScanner, MarkupPastTheBoundIsThePartsDamage) {
  const std::string over(max_markup_bytes + max_markup_bytes / 4, 'a');
  const std::string spaces(over.size(), ' ');
  const std::string too_long = "p.xml: markup longer than " + std::to_string(max_markup_bytes) + " bytes";
  const std::string documents[] = {
      "<r><c r=\"A1\" x=\"" + over + "\"/></r>",
      "<r" + over + "/>",
      "<r></r" + spaces + ">",
      "<r><!--" + over + "--></r>",
      "<r><?p " + over + "?></r>",
      "<!--" + over + "--><r/>",
      "<r/><?p " + over + "?>",
      "<?xml version=\"1.0\"" + spaces + "?><r/>",
      // In Latin-1, which the scanner leaves to expat at once.
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"" + over + "\"/>",
  };
  for (const auto& xml : documents) {
    for (bool namespaces : {false, true}) {
      EXPECT_EQ(read(xml, namespaces).error, too_long) << xml.substr(0, 48);
      EXPECT_EQ(parse(xml, namespaces, Package::Engine::expat).error, too_long) << xml.substr(0, 48);
    }
  }
}

// Text and CDATA sections are character data, which both parsers hand on in pieces: of any
// length they read alike, as does markup up to the bound, one piece after another.
TEST(XmlScanner, LongCharacterDataAndMarkupWithinTheBoundRead) {
  const std::string long_text(2 * max_markup_bytes, 'a');
  const std::string head = "<r><c x=\"";
  const std::string tail = "\"/>";
  const std::string largest = head + std::string(max_markup_bytes - head.size() - tail.size() + 3, 'b') + tail;
  std::string many = "<r>";
  for (int i = 0; i < 3; ++i) many += largest.substr(3);
  many += "</r>";
  const std::string documents[] = {
      "<r><t>" + long_text + "</t></r>",
      "<r><t><![CDATA[" + long_text + "]]></t></r>",
      largest + "</r>",
      many,
  };
  for (const auto& xml : documents) {
    for (bool namespaces : {false, true}) {
      auto expat = parse(xml, namespaces, Package::Engine::expat);
      auto ours = read(xml, namespaces);
      EXPECT_EQ(expat.error, "");
      EXPECT_EQ(ours.error, "");
      EXPECT_TRUE(ours.events == expat.events) << "the events differ";
    }
  }
}

}  // namespace
