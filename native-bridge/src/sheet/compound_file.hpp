// A read-only reader of compound files (the container of xls workbooks): the sector tables, the
// directory, and streams from the regular or the mini stream. Ours rather than libgsf's: it is a
// few hundred lines, and libgsf would bring GLib into a library that a JVM loads (GLib ends the
// process when an allocation fails, where the export frame reports it). Every chain is checked:
// one that loops or leaves the file is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <string>
#include <vector>

namespace vandrelix::native::sheet {

class CompoundFile {
 public:
  static std::expected<CompoundFile, std::string> open(const std::string& path);

  // The bytes of the stream with this name (compared case-insensitively in ASCII) directly in
  // the root storage.
  std::expected<std::vector<std::uint8_t>, std::string> read_root_stream(const std::string& name);
  bool has_root_stream(const std::string& name) const;

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type;
    std::uint32_t left, right, child, start;
    std::uint64_t size;
  };

  std::expected<std::vector<std::uint32_t>, std::string> chain(
      const std::vector<std::uint32_t>& table, std::uint32_t start, std::uint64_t limit) const;
  std::expected<std::vector<std::uint8_t>, std::string> read_sectors(std::uint32_t start,
                                                                     std::uint64_t size);
  std::expected<void, std::string> read_at(std::uint64_t offset, std::uint8_t* out,
                                           std::size_t size);
  const Entry* find_root_entry(const std::string& name) const;

  std::ifstream file_;
  std::uint64_t file_size_ = 0;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint64_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::vector<Entry> entries_;
};

}  // namespace vandrelix::native::sheet
