// Bounds-checked little-endian reads over a byte buffer, for the binary formats.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "sheet/cell.hpp"

namespace vandrelix::native::sheet {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint8_t> u8() { return le<std::uint8_t>(); }
  std::optional<std::uint16_t> u16() { return le<std::uint16_t>(); }
  std::optional<std::uint32_t> u32() { return le<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return le<std::uint64_t>(); }
  std::optional<double> f64() {
    auto bits = u64();
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
  }
  // `count` UTF-16LE code units as UTF-8.
  std::optional<std::string> utf16(std::size_t count) {
    std::u16string units;
    std::string out;
    if (!utf16(count, units, out)) return std::nullopt;
    return out;
  }
  // The same into `out`, through `units`: both keep their buffers from one text to the next.
  bool utf16(std::size_t count, std::u16string& units, std::string& out) {
    if (count > remaining() / 2) return false;
    units.resize(count);
    for (std::size_t i = 0; i < count; ++i)
      units[i] = static_cast<char16_t>(bytes_[pos_ + 2 * i] | (bytes_[pos_ + 2 * i + 1] << 8));
    pos_ += 2 * count;
    out.clear();
    append_utf16(out, units);
    return true;
  }

 private:
  template <class T>
  std::optional<T> le() {
    if (sizeof(T) > remaining()) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<T>(static_cast<T>(bytes_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The RK number of the binary formats: 30 bits of an integer or of a double's high bits, and a
// flag that divides by 100.
inline Cell rk_cell(std::uint32_t rk) {
  bool x100 = rk & 1;
  if (rk & 2) {
    auto value = static_cast<std::int32_t>(rk) >> 2;
    if (!x100) return std::int64_t{value};
    return static_cast<double>(value) / 100;
  }
  double value = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  return x100 ? value / 100 : value;
}

}  // namespace vandrelix::native::sheet
