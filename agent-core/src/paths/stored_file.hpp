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

// Only a regular file is read: anything else (a FIFO, a device, a folder) fails with an error
// whose text is "not a regular file", at once and without blocking.
std::expected<std::string, std::error_code> read_whole_file(const fs::path& path);

// Creates the folder and any missing parents; folders it creates get `mode`. A name already taken
// by something that is not a folder (a link to nothing included) fails, with EEXIST or ENOTDIR.
std::expected<void, std::error_code> create_folders(const fs::path& path, mode_t mode = 0755);

// "preferences.json" -> "preferences.tmp-4242": the extension replaced by "tmp-" and the process id.
fs::path atomic_temp_path(const fs::path& target);

// Writes the bytes to the temporary sibling (made anew with `mode`, never through a link planted
// at that name), flushes it to the device, renames it over the target and flushes
// the folder. On any failure the temporary file is removed and the target is left as it was.
// Temporary files of the same target left by processes that no longer run are removed first.
// The target's folder must exist.
std::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                           mode_t mode = 0644);

// Like write_file_atomically, but the flushed temporary file is linked into place and never
// replaces anything: EEXIST when the target exists. A kill at any moment leaves either no target
// or the whole one.
std::expected<void, std::error_code> write_new_file(const fs::path& target, std::string_view bytes,
                                                    mode_t mode = 0600);

}  // namespace vandrelix::paths
