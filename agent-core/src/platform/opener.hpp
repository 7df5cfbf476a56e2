// Opens a folder in the user's file manager: `xdg-open` started with an argument vector (never
// through a shell), not waited for.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace vandrelix::platform {

using FolderOpener = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;

std::expected<void, std::error_code> open_in_file_manager(const std::filesystem::path& folder);

}  // namespace vandrelix::platform
