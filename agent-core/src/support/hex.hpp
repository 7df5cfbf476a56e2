// Hexadecimal text of bytes: lower-case writing, and strict reading of either letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::support {

// Two lower-case digits per byte, high half first, in byte order.
std::string encode_hex_lower(std::span<const std::uint8_t> bytes);

// An even number of hexadecimal digits (either case) and nothing else; none otherwise.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

bool is_hex_digit(char c);

}  // namespace vandrelix::support
