/*
 * Parses absolute http and https URLs into normalised parts, writes them back as text and builds
 * form-encoded query strings. Input is decoded to code points and stripped of outer blanks, then
 * UrlParser walks it with one index and one state, collecting text in a buffer until a delimiter
 * ends the part. Host text goes through parse_host, which picks IPv6, IPv4 or a domain name
 * converted to ASCII. Parts are stored already percent-encoded, so href() can join them without
 * further escaping. A failure at a step comes back as a UrlError and ends the parse.
 */
#include "support/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "support/text.hpp"

namespace vandrelix::support {

namespace {

using Failure = std::unexpected<UrlError>;

Failure fail(std::string message) { return std::unexpected(UrlError{std::move(message)}); }

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller must have checked the character with is_ascii_hex; 'F' gives 5 + 10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// The percent-encode sets of the standard, each a superset of the one before.
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls and everything above '~' are encoded in each set. Query, SpecialQuery, Path and
// Userinfo build on one another; Fragment stands apart, holding the backtick, which Query lacks,
// but not '#'. No set holds '%', so escapes already in the input are not encoded twice.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  // A character beyond ASCII is escaped byte by byte in its UTF-8 form: U+00E9 becomes "%C3%A9".
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

std::u32string percent_encoded(const std::u32string& text, EncodeSet set) {
  std::string out;
  for (char32_t c : text) percent_encode(out, c, set);
  return std::u32string(out.begin(), out.end());
}

// Narrows each code point to one char, so the text must already be ASCII, as schemes and
// percent-encoded text are.
std::string to_ascii(const std::u32string& text) { return std::string(text.begin(), text.end()); }

bool equals_ignoring_case(const std::u32string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != static_cast<char32_t>(ascii_lower(b[i]))) return false;
  }
  return true;
}

// An escaped dot counts as a dot, so "%2e" cannot carry a dot segment past path normalisation.
bool is_single_dot(const std::u32string& s) { return s == U"." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(const std::u32string& s) {
  return s == U".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// ---- hosts ----

struct Host {
  // Serialised form: an IPv6 address keeps its brackets, an IPv4 address is written as four
  // decimal parts.
  std::string text;
  UrlHostKind kind;
};

// Takes the text between the brackets and gives its eight 16-bit pieces, or nullopt. `piece` is
// the next slot to fill, and `compress` is the slot just after the "::", where the pieces
// following it are first stored.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(const std::u32string& input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives 0 past the end, so looking ahead needs no bounds check.
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : 0; };
  // A leading colon is valid just as half of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up a slot itself, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each undecided.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them again as decimal.
      p -= length;
      // The tail fills two pieces, so it can start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= input.size() || !is_ascii_digit(at(p))) return std::nullopt;
        while (p < input.size() && is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            // -1 marks a part without digits yet. A part that is already 0 refuses another digit,
            // so "01" fails, and the range check after each digit keeps the number small.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < input.size() && at(p) == ':') {
      ++p;
      // A single colon has to be followed by something; "1:2:" ends here.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1"
    // the 1 sits in slot 1 with compress 1 and piece 2, so one swap carries it to slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison leaves a lone zero written out and lets the first of
  // two equally long runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      // The piece before the run has already written one colon, so a second one completes "::". At
      // index 0 both are needed. Pieces 1,0,0,2,0,0,0,3 give "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left and counts as 0; a plain "0" does not reach this, being read as
  // decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(static_cast<char32_t>(c))) {
      digit = hex_value(static_cast<char32_t>(c));
    } else if (c >= '0' && c <= (radix == 8 ? '7' : '9')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything past 2^32 fails later anyway; stop growing before it can wrap, keep checking digits.
    if (value <= (std::uint64_t{1} << 40)) value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
  }
  return value;
}

// The parts are views into `text`. There is one more part than there are dots, so the result is
// not empty and back() is valid: "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is ignored, so "1.2.3.4." is still treated as an address.
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit last label counts even when it is no valid number: "a.09" is sent to parse_ipv4
  // and refused there, not accepted as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes that remain. For "127.1" it may
// hold 24 bits, and 1 + (127 << 24) gives 127.0.0.1.
std::expected<Host, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("an IPv4 address has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("an IPv4 address part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("an IPv4 address part is out of range");
  }
  // The limit is 2^32 for one part, 2^24 for two, 2^16 for three and 2^8 for four.
  std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return fail("an IPv4 address is out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Host{fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                          address & 0xFF),
              UrlHostKind::Ipv4};
}

std::string percent_decode(const std::u32string& input) {
  std::string bytes;
  for (char32_t c : input) append_utf8(bytes, c);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A '%' without two hexadecimal digits after it is kept as it stands; for a host the
    // forbidden-character check then refuses it.
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// Such labels hold Punycode, so they have to go through libidn2 for checking even though they are
// plain ASCII.
bool has_xn_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

bool is_forbidden_domain_code_point(unsigned char c);

// One label through UTS 46 non-transitional processing (mapping such as case folding and
// full-width forms, normalisation, Punycode). Labels go one by one so that a label that is plain
// ASCII keeps the standard's lenient treatment even when another label is international.
std::expected<std::string, UrlError> label_to_ascii(const std::string& label) {
  bool ascii = true;
  for (unsigned char c : label) ascii = ascii && c < 0x80;
  if (ascii && !has_xn_label(label)) {
    std::string out = label;
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  char* out = nullptr;
  // Takes a C string and hands back memory that is released with free on both paths.
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    std::free(out);
    return fail(fmt::format("the host is not a valid international domain name ({})", idn2_strerror_name(rc)));
  }
  std::string result = out;
  std::free(out);
  return result;
}

std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  // A forbidden ASCII character fails whatever the mapping does; checking first also keeps a NUL
  // from cutting the text short on its way into libidn2.
  for (unsigned char c : domain) {
    if (c < 0x80 && is_forbidden_domain_code_point(c)) return fail("the host holds a forbidden character");
  }
  // The ideographic, full-width and half-width full stops separate labels as "." does.
  std::string dotted;
  std::string_view rest = domain;
  while (!rest.empty()) {
    // Decoding whole characters keeps the comparison from matching bytes in the middle of another
    // sequence.
    auto c = decode_utf8_char(rest);
    if (!c) return fail("the host is not valid UTF-8");
    if (c->value == 0x3002 || c->value == 0xFF0E || c->value == 0xFF61) {
      dotted += '.';
    } else {
      dotted.append(rest.substr(0, c->length));
    }
    rest.remove_prefix(c->length);
  }
  std::string result;
  bool first = true;
  for (auto label : split_dots(dotted)) {
    if (!first) result += '.';
    first = false;
    // An empty label skips the conversion but keeps its dot, so "example.com." retains the
    // trailing one.
    if (label.empty()) continue;
    auto ascii = label_to_ascii(std::string(label));
    if (!ascii) return std::unexpected(ascii.error());
    result += *ascii;
  }
  if (result.empty()) return fail("the host is empty");
  return result;
}

// The listed controls are covered by the default branch too; it adds the other characters below
// the space.
bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// Order matters here: escapes are decoded before the name is mapped, and the number test runs on
// the mapped text, so an address written in escaped or full-width digits is still recognised as
// IPv4.
std::expected<Host, UrlError> parse_host(const std::u32string& input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("an IPv6 address lacks its closing bracket");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("the IPv6 address is not valid");
    return Host{serialize_ipv6(*address), UrlHostKind::Ipv6};
  }
  std::string decoded = percent_decode(input);
  // Bytes that are not UTF-8 decode to U+FFFD, which no domain name allows.
  if (!is_valid_utf8(decoded)) return fail("the host is not valid UTF-8");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  // Mapping can turn a full-width character into an ASCII one, so the result is checked again.
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return fail("the host holds a forbidden character");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{std::move(*ascii), UrlHostKind::Domain};
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere go.
std::optional<std::u32string> preprocess(std::string_view input) {
  std::u32string out;
  while (!input.empty()) {
    auto c = decode_utf8_char(input);
    if (!c) return std::nullopt;
    input.remove_prefix(c->length);
    if (c->value == '\t' || c->value == '\n' || c->value == '\r') continue;
    out += c->value;
  }
  // Blanks are trimmed after tabs and line breaks are gone, so a space next to a removed line
  // break goes too.
  std::size_t begin = 0;
  while (begin < out.size() && out[begin] <= 0x20) ++begin;
  std::size_t end = out.size();
  while (end > begin && out[end - 1] <= 0x20) --end;
  return out.substr(begin, end - begin);
}

}  // namespace

// The basic URL parser's state machine, cut down to absolute URLs of the special schemes http and
// https (no base URL, no state override, no file scheme).
class UrlParser {
 public:
  // Cleans the input before the walk, so the states see neither tabs nor line breaks.
  static std::expected<Url, UrlError> run(std::string_view raw) {
    auto prepared = preprocess(raw);
    if (!prepared) return fail("the URL is not valid UTF-8");
    UrlParser parser(*prepared);
    return parser.parse();
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
  };

  explicit UrlParser(std::u32string input) : input_(std::move(input)) {}

  // Larger than any code point the decoder yields, so it cannot be mistaken for input.
  static constexpr char32_t eof = 0xFFFFFFFF;

  char32_t at(std::size_t i) const { return i < input_.size() ? input_[i] : eof; }

  // Each pass reads one character in the current state. A state that must leave its character to
  // the next one lowers p, which the loop's increment undoes. The buffer is emptied whenever a
  // part is finished, so the next state starts with none of its text.
  std::expected<Url, UrlError> parse() {
    Url url;
    State state = State::SchemeStart;
    std::u32string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    std::vector<std::u32string> path;
    std::string query_bytes;

    // The pointer runs one past the end so that every state sees the end of input once.
    for (std::size_t p = 0;; ++p) {
      char32_t c = at(p);
      switch (state) {
        case State::SchemeStart:
          if (c != eof && is_ascii_alpha(c)) {
            buffer += ascii_lower(c);
            state = State::Scheme;
          } else {
            return fail("the URL does not begin with a scheme");
          }
          break;

        case State::Scheme:
          if (c != eof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer += ascii_lower(c);
          } else if (c == ':') {
            url.scheme_ = to_ascii(buffer);
            // Later states rely on this check: backslashes count as slashes and an empty host is
            // refused, as holds for these schemes.
            if (url.scheme_ != "http" && url.scheme_ != "https") return fail("the scheme is not http or https");
            buffer.clear();
            state = State::SpecialAuthoritySlashes;
          } else {
            return fail("the URL does not begin with a scheme");
          }
          break;

        case State::SpecialAuthoritySlashes:
          // Slashes are optional: "http:example.com" steps back here and goes on as if "//" had
          // been written, and the next state skips extra ones.
          if (c == '/' && at(p + 1) == '/') {
            ++p;
          } else {
            --p;
          }
          state = State::SpecialAuthorityIgnoreSlashes;
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            --p;
            state = State::Authority;
          }
          break;

        case State::Authority:
          if (c == '@') {
            // An earlier '@' turned out to be part of the credentials, so it is put back in
            // escaped form: "a@b@host" gives the user name "a%40b".
            if (at_sign_seen) buffer = U"%40" + buffer;
            at_sign_seen = true;
            for (char32_t b : buffer) {
              // The first colon separates user name from password and is dropped; later ones are
              // encoded, so "u:p:q@" gives the password "p%3Aq".
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url.password_ : url.username_, b, EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == eof || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (at_sign_seen && buffer.empty()) return fail("the URL has credentials but no host");
            // The buffer turned out to hold host and port, not credentials. Going back by its
            // length plus one puts the next pass on its first character, to be read again by the
            // Host state.
            p -= buffer.size() + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += c;
          }
          break;

        case State::Host:
          // Colons within brackets belong to an IPv6 address and do not begin the port.
          if ((c == ':' && !inside_brackets) || c == eof || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (buffer.empty()) return fail("the URL has no host");
            auto host = parse_host(buffer);
            if (!host) return std::unexpected(host.error());
            url.host_ = std::move(host->text);
            url.host_kind_ = host->kind;
            buffer.clear();
            if (c == ':') {
              state = State::Port;
            } else {
              // The delimiter is left for PathStart, which also lets the end of input be seen
              // again.
              --p;
              state = State::PathStart;
            }
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;

        case State::Port:
          if (c != eof && is_ascii_digit(c)) {
            buffer += c;
          } else if (c == eof || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so a long run of digits fails before the 32-bit value
                // can wrap.
                if (port > 65535) return fail("the port is out of range");
              }
              auto value = static_cast<std::uint16_t>(port);
              if (value == default_port(url.scheme_)) {
                url.port_.reset();
              } else {
                url.port_ = value;
              }
              buffer.clear();
            }
            --p;
            state = State::PathStart;
          } else {
            return fail("the port is not a number");
          }
          break;

        case State::PathStart:
          state = State::Path;
          // Without a leading slash the character already belongs to the path, or ends it, and is
          // read again there.
          if (c != '/' && c != '\\') --p;
          break;

        case State::Path:
          if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            bool slash = c == '/' || c == '\\';
            // ".." drops the last finished segment, and at the root there is none to drop. When it
            // ends the path, an empty segment is added to keep the final slash: "/a/b/.." becomes
            // "/a/".
            if (is_double_dot(buffer)) {
              if (!path.empty()) path.pop_back();
              if (!slash) path.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) path.emplace_back();
            } else {
              path.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              // Set to an empty string at once, so a URL ending in a bare "?" stays distinct from
              // one without a query.
              url.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            std::string encoded;
            // Encoding happens before the dot test, which still works because '.' and '%' are not
            // in the path set.
            percent_encode(encoded, c, EncodeSet::Path);
            buffer.append(encoded.begin(), encoded.end());
          }
          break;

        case State::Query:
          if (c == '#' || c == eof) {
            url.query_->append(to_ascii(percent_encoded(buffer, EncodeSet::SpecialQuery)));
            buffer.clear();
            if (c == '#') {
              url.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer += c;
          }
          break;

        case State::Fragment:
          if (c != eof) percent_encode(*url.fragment_, c, EncodeSet::Fragment);
          break;
      }
      // The end of input ends the walk unless a state stepped back to read it again.
      if (c == eof && p == input_.size()) break;
    }

    for (const auto& segment : path) {
      url.path_ += '/';
      url.path_ += to_ascii(segment);
    }
    if (url.path_.empty()) url.path_ = "/";
    return url;
  }

  static std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

  std::u32string input_;
};

std::expected<Url, UrlError> Url::parse(std::string_view input) { return UrlParser::run(input); }

// Suits callers that need the bare address, such as a resolver; names and IPv4 addresses come back
// unchanged.
std::string Url::host_without_brackets() const {
  if (host_kind_ == UrlHostKind::Ipv6 && host_.size() >= 2) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return scheme_ == "https" ? 443 : 80;
}

std::string Url::href() const {
  std::string out = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) out += ':' + password_;
    out += '@';
  }
  out += host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_;
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

// Appends name=value in form encoding, with '&' in front unless the query is still empty. The name
// "q" with the value "a b&c" adds "q=a+b%26c".
void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  auto encode = [&query](std::string_view text) {
    // Works on bytes, so a character beyond ASCII yields one escape for each byte of its UTF-8
    // form, and a literal '+' becomes "%2B", distinct from a space.
    for (unsigned char c : text) {
      if (c == ' ') {
        query += '+';
      } else if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        query += static_cast<char>(c);
      } else {
        query += fmt::format("%{:02X}", c);
      }
    }
  };
  if (!query.empty()) query += '&';
  encode(name);
  query += '=';
  encode(value);
}

}  // namespace vandrelix::support
