// The normal form of a path and the comparison of two paths, without touching the disk.
//
// Verbatim and device prefixes do not exist on Linux. The normal form rebuilds the path from its
// name parts: repeated and trailing separators and "." parts go (a leading "." of a relative path
// stays, a lone "/" stays), ".." parts stay where they are. "link/" and "link/." name what the
// link points at, so a path kept in this form names the entry itself and a link test sees the link.
#pragma once

#include <filesystem>

namespace vandrelix::paths {

namespace fs = std::filesystem;

fs::path normalize_path(const fs::path& path);

// Absolute means rooted: a leading slash.
bool is_absolute_path(const fs::path& path);

// True when the two paths name different places: same root or none, and the same name parts
// compared byte for byte. Repeated and trailing separators are ignored; a "." part is dropped
// unless it is the first; ".." parts stay where they are.
bool paths_differ(const fs::path& a, const fs::path& b);

inline bool same_path(const fs::path& a, const fs::path& b) { return !paths_differ(a, b); }

}  // namespace vandrelix::paths
