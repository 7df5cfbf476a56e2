/*
 * Orders versions and uses that order to decide which installer files survive a clean-up. A
 * version text becomes a list of numbers and the comparison works on two such lists, so a text
 * that does not parse never counts as newer. The clean-up builds the expected file ending from the
 * platform key and its extension, lists the "update" folder, and tests the names against that
 * ending and AGENT_VERSION. Entries that fail are removed relative to open folder descriptors, not
 * by full path. The functions share no changing state.
 */
#include "patch/versions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "support/text.hpp"

namespace vandrelix::patch {

namespace {

// Digits only after one optional "+"; overflow past 2^64 - 1 fails.
std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit 5 still fits, giving 2^64 - 1, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

constexpr std::string_view installer_prefix = "Vandrelix-";

// The walk of prune_update_folder decides per entry whether it stays.
bool keeps_entry(std::string_view name, int dir_fd, std::string_view ending) {
  if (!support::is_valid_utf8(name)) return false;
  if (!name.starts_with(installer_prefix)) return false;
  // The length test keeps prefix and ending from sharing a hyphen. "Vandrelix-win32-x64.exe" has
  // 23 characters but needs at least 10 + 14, and without the test the subtraction below would
  // wrap around.
  if (name.size() < installer_prefix.size() + ending.size() || !name.ends_with(ending)) return false;
  std::string_view version =
      name.substr(installer_prefix.size(), name.size() - installer_prefix.size() - ending.size());
  // From "Vandrelix-1.2.0-win32-x64.exe" the middle is "1.2.0", newer than 1.0.0, so the name
  // passes. An empty or unreadable middle makes the comparison false, and the entry goes.
  if (!is_newer_version(version, AGENT_VERSION)) return false;
  struct stat st;
  if (fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

// Removes a folder's contents without following any link inside it.
void remove_tree_at(int parent_fd, const std::string& name) {
  // O_NOFOLLOW makes the open fail if the name has become a link since the caller looked at it, so
  // the walk cannot leave the tree.
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // From here the stream owns fd, and closedir closes it. Only when fdopendir fails must fd be
    // closed by hand.
    if (DIR* dir = fdopendir(fd)) {
      std::vector<std::string> names;
      while (dirent* entry = readdir(dir)) {
        std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(std::move(child));
      }
      for (const auto& child : names) {
        struct stat st;
        if (fstatat(dirfd(dir), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          remove_tree_at(dirfd(dir), child);
        } else {
          unlinkat(dirfd(dir), child.c_str(), 0);
        }
      }
      closedir(dir);
    } else {
      close(fd);
    }
  }
  // Removes only an empty folder, so it has to come after the children. If one of them could not
  // be removed, this fails too and the folder stays.
  unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

void remove_entry_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    remove_tree_at(dir_fd, name);
  } else {
    unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view text) {
  std::string_view rest = support::trim_white_space(text);
  while (rest.starts_with('v') || rest.starts_with('V')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  // "1.2" gives {1, 2}. Two dots in a row or a dot at the end leave an empty part, which
  // parse_part refuses, so "1." is no version at all.
  while (true) {
    auto dot = rest.find('.');
    auto part = parse_part(rest.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  auto pa = parse_version_parts(a);
  auto pb = parse_version_parts(b);
  if (!pa || !pb) return false;
  std::size_t n = std::max(pa->size(), pb->size());
  // Numbers are compared from the left and the first difference decides: 1.10 is newer than 1.9,
  // and 1.2 equals 1.2.0.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string platform_key() { return fmt::format("{}-{}", PLATFORM_OS, PLATFORM_ARCH); }

std::optional<std::string> package_extension_for_platform(std::string_view key) {
  auto hyphen = key.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  std::string_view os = key.substr(0, hyphen);
  if (os == "win32") return "exe";
  if (os == "darwin") return "dmg";
  if (os == "linux") return "tar.gz";
  return std::nullopt;
}

// prune_update_folder recognizes installers by this same shape. A change to the pattern must also
// be made in installer_prefix and in the ending built there, or fresh installers get deleted.
std::string full_package_file_name(std::string_view version, std::string_view key, std::string_view extension) {
  return fmt::format("Vandrelix-{}-{}.{}", version, key, extension);
}

std::expected<UpdateKind, support::JsonError> read_update_kind(const support::Json& value) {
  const support::Json* name = &value;
  if (value.is_object()) {
    // Exactly one member is required, which also makes begin() below valid to read.
    if (value.size() != 1) {
      return std::unexpected(support::JsonError{"update kind: expected a single variant"});
    }
    auto it = value.begin();
    if (it.key() != "patch" && it.key() != "full") {
      return std::unexpected(
          support::JsonError{fmt::format("unknown variant `{}`, expected `patch` or `full`", it.key())});
    }
    if (!it.value().is_null()) {
      return std::unexpected(support::JsonError{"update kind: invalid type, expected a unit variant"});
    }
    return it.key() == "patch" ? UpdateKind::Patch : UpdateKind::Full;
  }
  if (!name->is_string()) {
    return std::unexpected(support::JsonError{"update kind: invalid type, expected a variant name"});
  }
  const auto& text = name->get_ref<const std::string&>();
  if (text == "patch") return UpdateKind::Patch;
  if (text == "full") return UpdateKind::Full;
  return std::unexpected(
      support::JsonError{fmt::format("unknown variant `{}`, expected `patch` or `full`", text)});
}

void prune_update_folder(const fs::path& data_dir) {
  fs::path folder = data_dir / "update";
  // O_NOFOLLOW refuses a linked "update" folder: nothing in its target is touched.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  std::string key = platform_key();
  auto extension = package_extension_for_platform(key);
  std::string ending = fmt::format("-{}.{}", key, extension.value_or(""));

  // Names first, then removals: removing while readdir walks may skip or repeat entries.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    // Without a known extension no name can be recognized, so every entry is removed. dirfd only
    // lends the descriptor, which stays open until closedir.
    if (!extension || !keeps_entry(name, dirfd(dir), ending)) remove_entry_at(dirfd(dir), name);
  }
  closedir(dir);
}

}  // namespace vandrelix::patch
