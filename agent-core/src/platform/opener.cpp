#include "platform/opener.hpp"

#include "platform/detached_process.hpp"

namespace vandrelix::platform {

std::expected<void, std::error_code> open_in_file_manager(const std::filesystem::path& folder) {
  return start_detached_process("xdg-open", {folder.native()});
}

}  // namespace vandrelix::platform
