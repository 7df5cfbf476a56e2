// Stand-in until the spreadsheet readers are built: no format is recognised yet.
#include "sheet/read_excel_col.hpp"

namespace vandrelix::native {

std::expected<std::vector<std::string>, std::string> read_excel_col(const std::string&) {
    return std::unexpected(std::string("Cannot detect file format"));
}

}  // namespace vandrelix::native
