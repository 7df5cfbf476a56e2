// The small file operations every stored record uses: reading a whole file, creating folders and
// replacing a file atomically through a temporary sibling.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vandrelix::paths {

namespace fs = std::filesystem;

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path);

// Creates the folder and any missing parents; folders it creates get `mode`.
std::expected<void, std::error_code> create_folders(const fs::path& path, mode_t mode = 0755);

// "preferences.json" -> "preferences.tmp-4242": the extension replaced by "tmp-" and the process id.
fs::path atomic_temp_path(const fs::path& target);

// Writes the bytes to the temporary sibling (made anew with `mode`, never through a link planted
// at that name), flushes it to the device, renames it over the target and flushes
// the folder. On any failure the temporary file is removed and the target is left as it was.
// The target's folder must exist.
std::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                           mode_t mode = 0644);

}  // namespace vandrelix::paths
