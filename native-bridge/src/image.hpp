// Decoding pictures by their content (PNG, JPEG, GIF's first frame, TIFF, BMP) and encoding them
// as PNG. A decoded PNG keeps its channels and 8- or 16-bit depth, so re-encoding it leaves the
// pixels unchanged. A GIF is its logical screen with the first frame in place and the rest
// transparent, unless the screen would add more than 2^22 transparent pixels to the frame's: then
// it is the frame alone, as far as it lies on the screen.
//
// A file declares its size before its pixels, and a few bytes can declare 2^28 of them: decoders
// add rows as they decode them, so a picture whose data ends early fails having cost no more than
// the rows it held; what a decoder allocates ahead of its rows (a TIFF strip, the coefficients of
// a progressive JPEG) is bounded by what the file's bytes can hold at its codec's largest ratio,
// and for arithmetic-coded JPEG, which has none, by a fixed allowance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vandrelix::native {

// Rows top to bottom, no padding, kept in blocks of whole rows allocated as rows are added.
class Image {
public:
    Image(std::uint32_t width, std::uint32_t height, int channels, int bit_depth);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    int channels() const { return channels_; }    // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int bit_depth() const { return bit_depth_; }  // 8 or 16; 16-bit samples big-endian, as in PNG
    std::size_t row_bytes() const { return row_bytes_; }

    // The rows added so far; a complete picture has all `height()` of them.
    std::uint32_t rows() const { return rows_; }
    // The next row, zero-filled; only while rows() < height().
    std::uint8_t* add_row();
    // A row already added and not released.
    const std::uint8_t* row(std::uint32_t y) const;
    // Frees the blocks that hold only rows before `y`, for a reader that has consumed them.
    void release_rows_before(std::uint32_t y);

private:
    std::uint32_t width_, height_;
    int channels_, bit_depth_;
    std::size_t row_bytes_;
    std::uint32_t rows_per_block_;
    std::uint32_t rows_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
};

// Images over this many pixels count as undecodable.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 28;

// None when the bytes are no image of a known format, are damaged or end before the last row, or
// declare too many pixels.
std::optional<Image> decode_image(std::span<const std::uint8_t> bytes);

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace vandrelix::native
