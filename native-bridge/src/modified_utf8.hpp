// Conversions between the JVM's modified UTF-8 and the UTF-8 used everywhere inside the library.
// Modified UTF-8 writes U+0000 as C0 80 and a character outside the BMP as two 3-byte surrogate
// halves; a Java string may also hold a lone half, which has no UTF-8 form.
#pragma once

#include <string>
#include <string_view>

namespace vandrelix::native {

// Joins surrogate pairs and turns C0 80 into U+0000. A lone surrogate half becomes three U+FFFD
// and any other ill-formed sequence one U+FFFD per maximal ill-formed part; the rest is kept.
std::string from_modified_utf8(std::string_view bytes);

// The inverse; ill-formed UTF-8 in `text` becomes U+FFFD, so the JVM is never handed bad bytes.
std::string to_modified_utf8(std::string_view text);

}  // namespace vandrelix::native
