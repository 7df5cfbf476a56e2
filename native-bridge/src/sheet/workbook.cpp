/*
 * Picks a reader for a path: a known extension commits to one reader and returns its error as it
 * is, while probing drops the readers' errors for one general message.
 */
#include "sheet/workbook.hpp"

#include <array>
#include <string_view>

namespace vandrelix::native::sheet {

OpenResult open_workbook(const std::string& path) {
  std::string_view name(path);
  // The folder goes first, so the dot in "a.b/file" does not start an extension.
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  auto dot = name.find_last_of('.');
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (extension == "xls" || extension == "xla") return open_xls(path);
  if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") return open_xlsx(path);
  if (extension == "xlsb") return open_xlsb(path);
  if (extension == "ods") return open_ods(path);
  for (auto open : std::array{open_xls, open_xlsx, open_xlsb, open_ods})
    if (auto workbook = open(path)) return workbook;
  return std::unexpected("Cannot detect file format");
}

}  // namespace vandrelix::native::sheet
