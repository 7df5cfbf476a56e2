#include "instances/access_token.hpp"

#include <openssl/rand.h>

#include <array>
#include <string_view>

#include "instances/registry.hpp"
#include "paths/stored_file.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::instances {

namespace {

constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::optional<std::string> stored_token(const fs::path& file) {
  auto text = paths::read_whole_file(file);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  auto trimmed = support::trim_white_space(*text);
  if (trimmed.size() < min_access_token_bytes) return std::nullopt;
  return std::string(trimmed);
}

// Bytes of 248 or more are drawn again: 248 is the largest multiple of 62 below 256, so every
// character of the alphabet stays equally likely.
std::expected<std::string, std::error_code> new_token() {
  constexpr unsigned limit = 256 - 256 % token_alphabet.size();
  std::string token;
  token.reserve(new_access_token_chars);
  std::array<unsigned char, 64> pool{};
  while (token.size() < new_access_token_chars) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      return std::unexpected(support::errno_code(EIO));
    }
    for (unsigned char byte : pool) {
      if (byte >= limit) continue;
      token.push_back(token_alphabet[byte % token_alphabet.size()]);
      if (token.size() == new_access_token_chars) break;
    }
  }
  return token;
}

}  // namespace

AgentResult<std::string> load_or_create_access_token(const fs::path& data_dir) {
  fs::path file = data_dir / access_token_file_name;
  if (auto token = stored_token(file)) return std::move(*token);

  if (auto made = paths::create_folders(data_dir, 0700); !made) {
    return std::unexpected(map_instance_io_error(made.error()));
  }
  auto token = new_token();
  if (!token) return std::unexpected(map_instance_io_error(token.error()));
  // Through runtime-access-token.tmp-<pid>, made anew owner-only (never through a link planted at
  // that name) and removed again when the write or the rename fails.
  if (auto written = paths::write_file_atomically(file, *token + "\n", 0600); !written) {
    return std::unexpected(map_instance_io_error(written.error()));
  }
  return std::move(*token);
}

}  // namespace vandrelix::instances
