/*
 * Splits paths into a root flag and name parts, which serve both to rebuild a path in normal form
 * and to compare two paths, purely as text.
 */
#include "paths/path_form.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::paths {

namespace {

struct PathParts {
  bool rooted = false;
  std::vector<std::string_view> names;
};

// The parts are views into text, so the string must outlive the result. "/a//./b/" gives a root
// with a and b, while "./a/." keeps its first dot and gives "." and a.
PathParts split(const std::string& text) {
  PathParts parts;
  std::string_view rest(text);
  parts.rooted = rest.starts_with('/');
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto name = rest.substr(0, slash);
    // Only a leading "." of a relative path is kept.
    bool keep = !name.empty() && (name != "." || (parts.names.empty() && !parts.rooted));
    if (keep) parts.names.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  auto parts = split(path.native());
  std::string out = parts.rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.names.size(); ++i) {
    if (i > 0) out += '/';
    out += parts.names[i];
  }
  return out;
}

bool is_absolute_path(const fs::path& path) { return path.native().starts_with('/'); }

bool paths_differ(const fs::path& a, const fs::path& b) {
  auto pa = split(a.native());
  auto pb = split(b.native());
  // Since a leading "." is a part like any other, "./a" and "a" differ here.
  return pa.rooted != pb.rooted || pa.names != pb.names;
}

}  // namespace vandrelix::paths
