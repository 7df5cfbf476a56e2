/*
 * Rewrites strings between the two encodings in one pass each way, keeping no state between calls.
 * Both loops copy runs of plain ASCII at once, then test for the forms in which the encodings
 * differ, and leave whatever remains to a shared check of one UTF-8 sequence. The sign of that
 * check's result steers them: a positive length is copied, a negative one is skipped and replaced
 * by U+FFFD. The special forms have to be tested first, because the shared check rejects C0 80 and
 * encoded surrogate halves as ill-formed.
 */
#include "modified_utf8.hpp"

#include <cstdint>

namespace vandrelix::native {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `pos` (Unicode Table 3-7), or the length of its
// maximal ill-formed prefix as a negative number (at least -1).
int utf8_sequence(std::string_view s, std::size_t pos) {
    // Read without a bounds check, so callers must pass `pos` < s.size().
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) return 1;
    int length = 0;
    // Range allowed for the second byte. It narrows after four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED surrogates, and F4 values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // Input ending mid-sequence counts as ill-formed: E2 82 at the end gives -2. As `i` starts
        // at 1, the result is never 0, so the callers' loops move forward on bad input too.
        if (pos + i >= s.size()) return -i;
        const auto next = static_cast<unsigned char>(s[pos + i]);
        const bool ok = i == 1 ? (next >= low && next <= high) : is_continuation(next);
        if (!ok) return -i;
    }
    return length;
}

// A 3-byte encoded surrogate half at `pos`: 0 when there is none, else its UTF-16 unit.
std::uint32_t surrogate_at(std::string_view s, std::size_t pos) {
    if (pos + 3 > s.size()) return 0;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    const auto b2 = static_cast<unsigned char>(s[pos + 2]);
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || !is_continuation(b2)) return 0;
    // ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D. A half is at least 0xD800, which leaves 0
    // free to mean none.
    return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

// Surrogate values are not rejected: to_modified_utf8 relies on the three-byte branch to write
// each half.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string from_modified_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            // Runs of ASCII are the common case; copy them in one step.
            std::size_t end = pos + 1;
            while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
            out.append(s.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (c == 0xC0 && pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80) {
            // Appended as a char, since a "\0" literal would be read as an empty C string and add
            // nothing.
            out += '\0';
            pos += 2;
            continue;
        }
        if (const std::uint32_t unit = surrogate_at(s, pos)) {
            // Only a high half looks ahead. If another high half follows, just the first is
            // replaced, and the second gets its own chance to pair on the next round.
            const std::uint32_t next = unit < 0xDC00 ? surrogate_at(s, pos + 3) : 0;
            if (next >= 0xDC00) {
                // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600, so six bytes of input
                // become four.
                append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                pos += 6;
            } else {
                // What UTF-8 decoding makes of the half's three bytes: ED, then two stray bytes.
                for (int i = 0; i < 3; ++i) out += replacement;
                pos += 3;
            }
            continue;
        }
        const int length = utf8_sequence(s, pos);
        if (length > 0) {
            out.append(s.substr(pos, static_cast<std::size_t>(length)));
            pos += static_cast<std::size_t>(length);
        } else {
            out += replacement;
            pos += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

std::string to_modified_utf8(std::string_view s) {
    std::string out;
    // Only a starting size: a zero byte grows to two bytes and a four-byte sequence to six.
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c != 0 && c < 0x80) {
            std::size_t end = pos + 1;
            while (end < s.size()) {
                const auto next = static_cast<unsigned char>(s[end]);
                if (next == 0 || next >= 0x80) break;
                ++end;
            }
            out.append(s.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (c == 0) {
            out += "\xC0\x80";
            ++pos;
            continue;
        }
        // An encoded surrogate half in the input fails here at its second byte, and each of its
        // three bytes becomes a U+FFFD.
        const int length = utf8_sequence(s, pos);
        if (length == 4) {
            const std::uint32_t cp = ((c & 0x07u) << 18) |
                                     ((static_cast<unsigned char>(s[pos + 1]) & 0x3Fu) << 12) |
                                     ((static_cast<unsigned char>(s[pos + 2]) & 0x3Fu) << 6) |
                                     (static_cast<unsigned char>(s[pos + 3]) & 0x3Fu);
            // Leaves 20 bits, ten for each half: U+1F600 gives 0xF600, split into 0x3D and 0x200,
            // hence D83D and DE00.
            const std::uint32_t v = cp - 0x10000;
            append_code_point(out, 0xD800 + (v >> 10));
            append_code_point(out, 0xDC00 + (v & 0x3FF));
            pos += 4;
        } else if (length > 0) {
            out.append(s.substr(pos, static_cast<std::size_t>(length)));
            pos += static_cast<std::size_t>(length);
        } else {
            out += replacement;
            pos += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

}  // namespace vandrelix::native
