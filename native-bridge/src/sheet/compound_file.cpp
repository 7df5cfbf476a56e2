/*
 * Reads named streams out of a compound file, following chains of sector numbers through tables
 * held in memory. Opening checks the header, then loads the sector table, the directory and the
 * mini sector table in that order, because the last two are themselves read as chains through the
 * first. A lookup by name searches the loaded directory, and the entry's size decides whether its
 * bytes come straight from sectors or from 64-byte pieces of the mini stream. Stream contents are
 * not cached: each read goes back to the open file. Failures come back as error strings, prefixed
 * on the way up with the stream or table concerned.
 */
#include "sheet/compound_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "sheet/bytes.hpp"

namespace vandrelix::native::sheet {

namespace {

constexpr std::uint32_t end_of_chain = 0xFFFFFFFEu;
constexpr std::uint32_t free_sector = 0xFFFFFFFFu;
constexpr std::uint32_t mini_sector_size = 64;
constexpr std::array<std::uint8_t, 8> signature{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Built from single bytes, so the result does not depend on the host's byte order; the caller must
// have four bytes at `p`.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

}  // namespace

std::expected<CompoundFile, std::string> CompoundFile::open(const std::string& path) {
  CompoundFile cf;
  cf.file_.open(path, std::ios::binary);
  if (!cf.file_) return std::unexpected("cannot open the file");
  cf.file_.seekg(0, std::ios::end);
  cf.file_size_ = static_cast<std::uint64_t>(cf.file_.tellg());
  std::array<std::uint8_t, 512> header{};
  if (cf.file_size_ < header.size() || !cf.read_at(0, header.data(), header.size()))
    return std::unexpected("not a compound file");
  if (!std::equal(signature.begin(), signature.end(), header.begin()))
    return std::unexpected("not a compound file");
  ByteReader h(header);
  h.skip(28);
  // The declarators are evaluated left to right, so the three reads take consecutive header
  // fields; their order must not change.
  auto byte_order = h.u16(), sector_shift = h.u16(), mini_shift = h.u16();
  if (byte_order != 0xFFFE || (sector_shift != 9 && sector_shift != 12) || mini_shift != 6)
    return std::unexpected("a compound file header out of its rules");
  cf.sector_size_ = 1u << *sector_shift;
  if (cf.file_size_ < cf.sector_size_) return std::unexpected("a compound file cut short");
  // Sectors after the header, which takes up one whole sector, rounded up so that a partial last
  // one counts. With 512-byte sectors a file of 1300 bytes has (1300 - 512 + 511) / 512 = 2. The
  // size check above keeps the subtraction from wrapping.
  cf.sector_count_ = (cf.file_size_ - cf.sector_size_ + cf.sector_size_ - 1) / cf.sector_size_;
  std::uint32_t fat_sectors = le32(&header[44]);
  std::uint32_t first_directory = le32(&header[48]);
  cf.mini_cutoff_ = le32(&header[56]);
  std::uint32_t first_mini_fat = le32(&header[60]);
  std::uint32_t first_difat = le32(&header[68]);
  if (fat_sectors > cf.sector_count_) return std::unexpected("more sector tables than sectors");

  // The sector table's own sectors: 109 in the header, then a chain of further lists.
  std::vector<std::uint32_t> fat_locations;
  for (std::size_t i = 0; i < 109 && fat_locations.size() < fat_sectors; ++i)
    fat_locations.push_back(le32(&header[76 + 4 * i]));
  std::vector<std::uint8_t> sector(cf.sector_size_);
  std::uint64_t visited = 0;
  // Skipped when the header's own list was enough. Counting the visited sectors ends a list that
  // links back to itself.
  for (std::uint32_t next = first_difat; fat_locations.size() < fat_sectors;) {
    if (next >= cf.sector_count_ || ++visited > cf.sector_count_)
      return std::unexpected("a sector table list that loops or leaves the file");
    // Sector 0 starts after the header sector, hence the + 1; widening first keeps the product
    // from overflowing 32 bits.
    if (!cf.read_at((std::uint64_t{next} + 1) * cf.sector_size_, sector.data(), sector.size()))
      return std::unexpected("a compound file cut short");
    // The last four bytes of a list sector link to the next one: 512 bytes hold 127 locations and
    // the link at byte 508.
    std::size_t per = cf.sector_size_ / 4 - 1;
    for (std::size_t i = 0; i < per && fat_locations.size() < fat_sectors; ++i)
      fat_locations.push_back(le32(&sector[4 * i]));
    next = le32(&sector[4 * per]);
  }
  for (auto location : fat_locations) {
    if (location >= cf.sector_count_) return std::unexpected("a sector table past the file end");
    if (!cf.read_at((std::uint64_t{location} + 1) * cf.sector_size_, sector.data(), sector.size()))
      return std::unexpected("a compound file cut short");
    // Appended in list order, so that the index into `fat_` is the sector number and its value the
    // next sector of the chain.
    for (std::size_t i = 0; i < cf.sector_size_ / 4; ++i) cf.fat_.push_back(le32(&sector[4 * i]));
  }

  // UINT64_MAX reads to the end of the chain, as no size is known here.
  auto directory = cf.read_sectors(first_directory, UINT64_MAX);
  if (!directory) return std::unexpected("directory: " + directory.error());
  for (std::size_t off = 0; off + 128 <= directory->size(); off += 128) {
    const std::uint8_t* e = directory->data() + off;
    Entry entry;
    // Clamped to the 64 bytes of the name field. A length of 18 is 9 units, of which 8 are copied;
    // a length of 0 copies none.
    std::size_t length = std::min<std::size_t>(e[64] | (e[65] << 8), 64);
    // The length counts the name's terminating zero.
    for (std::size_t k = 0; k + 1 < length / 2; ++k)
      entry.name.push_back(static_cast<char16_t>(e[2 * k] | (e[2 * k + 1] << 8)));
    entry.type = e[66];
    entry.left = le32(e + 68);
    entry.right = le32(e + 72);
    entry.child = le32(e + 76);
    entry.start = le32(e + 116);
    entry.size = le32(e + 120);
    // Files of 512-byte sectors may leave garbage in the size's high half.
    if (cf.sector_size_ == 4096) entry.size |= std::uint64_t{le32(e + 124)} << 32;
    // Unused entries are kept too, since sibling and child ids are positions in this list.
    cf.entries_.push_back(std::move(entry));
  }
  if (cf.entries_.empty() || cf.entries_[0].type != 5)
    return std::unexpected("a compound file without its root");

  if (first_mini_fat != end_of_chain && first_mini_fat != free_sector) {
    auto mini = cf.read_sectors(first_mini_fat, UINT64_MAX);
    if (!mini) return std::unexpected("mini sector table: " + mini.error());
    for (std::size_t i = 0; i + 4 <= mini->size(); i += 4) cf.mini_fat_.push_back(le32(&(*mini)[i]));
  }
  return cf;
}

const CompoundFile::Entry* CompoundFile::find_root_entry(const std::string& name) const {
  std::u16string wanted;
  for (char c : name) wanted.push_back(ascii_upper(static_cast<char16_t>(c)));
  // The root's children form a tree through left and right siblings; a loop ends the walk.
  std::vector<std::uint32_t> stack{entries_[0].child};
  std::size_t steps = 0;
  while (!stack.empty() && steps++ <= entries_.size()) {
    std::uint32_t id = stack.back();
    stack.pop_back();
    // Ids outside the directory, such as the marker for no sibling, are passed over. Only siblings
    // are followed from here, never `child`, so nested storages are not searched.
    if (id >= entries_.size()) continue;
    const Entry& e = entries_[id];
    std::u16string upper;
    for (char16_t c : e.name) upper.push_back(ascii_upper(c));
    if (upper == wanted && e.type == 2) return &e;
    stack.push_back(e.left);
    stack.push_back(e.right);
  }
  return nullptr;
}

bool CompoundFile::has_root_stream(const std::string& name) const {
  return find_root_entry(name) != nullptr;
}

std::expected<std::vector<std::uint8_t>, std::string> CompoundFile::read_root_stream(
    const std::string& name) {
  const Entry* entry = find_root_entry(name);
  if (!entry) return std::unexpected("no stream " + name);
  // The cutoff itself belongs to the regular sectors: with a cutoff of 4096, a stream of 4095
  // bytes is read from the mini stream.
  if (entry->size >= mini_cutoff_) {
    auto bytes = read_sectors(entry->start, entry->size);
    if (!bytes) return std::unexpected(name + ": " + bytes.error());
    return bytes;
  }
  // Small streams live in 64-byte pieces of the mini stream, itself the root's regular stream.
  const Entry& root = entries_[0];
  auto mini_stream = read_sectors(root.start, root.size);
  if (!mini_stream) return std::unexpected("mini stream: " + mini_stream.error());
  // Only whole pieces count, which keeps the 64-byte copies below inside the buffer: a mini stream
  // of 200 bytes allows pieces 0 to 2.
  auto pieces = chain(mini_fat_, entry->start, mini_stream->size() / mini_sector_size);
  if (!pieces) return std::unexpected(name + ": " + pieces.error());
  std::vector<std::uint8_t> out;
  for (auto piece : *pieces) {
    if (out.size() >= entry->size) break;
    auto begin = mini_stream->begin() + static_cast<std::ptrdiff_t>(piece * mini_sector_size);
    out.insert(out.end(), begin, begin + mini_sector_size);
  }
  if (out.size() < entry->size) return std::unexpected(name + ": a stream shorter than its size");
  // Cuts the padding of the last piece: 100 bytes arrive as two pieces, 128 bytes.
  out.resize(entry->size);
  return out;
}

// Lists the sector numbers from `start` to the end marker, checking each before it indexes
// `table`. `limit` bounds both the numbers and the length: more than `limit` numbers below `limit`
// must contain a repeat, so the chain loops. A start at the end marker gives an empty list.
std::expected<std::vector<std::uint32_t>, std::string> CompoundFile::chain(
    const std::vector<std::uint32_t>& table, std::uint32_t start, std::uint64_t limit) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t at = start; at != end_of_chain; at = table[at]) {
    if (at >= limit || at >= table.size()) return std::unexpected("a chain past the file end");
    if (out.size() >= limit) return std::unexpected("a chain that loops");
    out.push_back(at);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> CompoundFile::read_sectors(
    std::uint32_t start, std::uint64_t size) {
  // Refuses an impossible size before anything is read or allocated for it.
  if (size != UINT64_MAX && size > file_size_)
    return std::unexpected("a stream larger than the file");
  auto sectors = chain(fat_, start, sector_count_);
  if (!sectors) return std::unexpected(sectors.error());
  std::vector<std::uint8_t> out;
  for (auto s : *sectors) {
    // A chain may run longer than the stream; the surplus sectors are not read.
    if (out.size() >= size) break;
    std::size_t at = out.size();
    out.resize(at + sector_size_);
    if (!read_at((std::uint64_t{s} + 1) * sector_size_, out.data() + at, sector_size_))
      return std::unexpected("a compound file cut short");
  }
  if (size == UINT64_MAX) return out;
  if (out.size() < size) return std::unexpected("a stream shorter than its size");
  out.resize(size);
  return out;
}

std::expected<void, std::string> CompoundFile::read_at(std::uint64_t offset, std::uint8_t* out,
                                                       std::size_t size) {
  // The last sector may stop short at the file end; the rest reads as zeros.
  std::memset(out, 0, size);
  if (offset >= file_size_) return std::unexpected("past the file end");
  // Asks only for bytes that exist, as a short read would set the stream's fail state. In a file
  // of 1300 bytes, 512 bytes from offset 1024 are 276 read and 236 zeros.
  std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(size, file_size_ - offset));
  // Error flags left by an earlier failed read would otherwise make this one fail too.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(available));
  if (!file_) return std::unexpected("cannot read the file");
  return {};
}

}  // namespace vandrelix::native::sheet
