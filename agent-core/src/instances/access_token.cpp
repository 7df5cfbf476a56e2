/*
 * Returns the access token kept in the data folder, or makes and stores a new one. A missing,
 * unreadable, non-UTF-8 or too short file is treated alike: it gets replaced.
 */
#include "instances/access_token.hpp"

#include <string_view>

#include "instances/registry.hpp"
#include "paths/stored_file.hpp"
#include "support/crypto.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::instances {

namespace {

std::optional<std::string> stored_token(const fs::path& file) {
  auto text = paths::read_whole_file(file);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  auto trimmed = support::trim_white_space(*text);
  // Counted in bytes after trimming, so surrounding white space cannot make a short token pass.
  if (trimmed.size() < min_access_token_bytes) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

AgentResult<std::string> load_or_create_access_token(const fs::path& data_dir) {
  fs::path file = data_dir / access_token_file_name;
  if (auto token = stored_token(file)) return std::move(*token);

  if (auto made = paths::create_folders(data_dir, 0700); !made) {
    return std::unexpected(map_instance_io_error(made.error()));
  }
  auto token = support::random_alphanumeric(new_access_token_chars);
  // The failed generator gives no file error to map, so EIO is supplied.
  if (!token) return std::unexpected(map_instance_io_error(support::errno_code(EIO)));
  // Through runtime-access-token.tmp-<pid>, made anew owner-only (never through a link planted at
  // that name) and removed again when the write or the rename fails.
  if (auto written = paths::write_file_atomically(file, *token + "\n", 0600); !written) {
    return std::unexpected(map_instance_io_error(written.error()));
  }
  // Reached only once the token is stored. The line feed exists in the file alone, and loading
  // trims it off.
  return std::move(*token);
}

}  // namespace vandrelix::instances
