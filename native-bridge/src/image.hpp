// Decoding pictures by their content (PNG, JPEG, GIF's first frame, TIFF, BMP) and encoding them
// as PNG. A decoded PNG keeps its channels and 8- or 16-bit depth, so re-encoding it leaves the
// pixels unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vandrelix::native {

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;   // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int bit_depth = 8;  // 8 or 16; 16-bit samples are big-endian, as PNG stores them
    std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding
};

// Images over this many pixels count as undecodable: a few bytes can declare a size whose pixels
// would exhaust memory.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 28;

// None when the bytes are no image of a known format, are damaged, or declare too many pixels.
std::optional<Image> decode_image(std::span<const std::uint8_t> bytes);

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace vandrelix::native
