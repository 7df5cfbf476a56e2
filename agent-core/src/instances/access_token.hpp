// The runtime access token: the secret the agent shares with every runtime it starts. Kept in
// "runtime-access-token" in the data folder; a missing, unreadable or too short one is replaced
// by a new token of 48 letters and digits.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/agent_error.hpp"

namespace vandrelix::instances {

inline constexpr std::string_view access_token_file_name = "runtime-access-token";
inline constexpr std::size_t min_access_token_bytes = 32;
inline constexpr std::size_t new_access_token_chars = 48;

// The stored token trimmed of white space when it holds at least 32 bytes of UTF-8; otherwise a
// new one, stored owner-only. A failure to store it gives the mapped instance file error.
support::AgentResult<std::string> load_or_create_access_token(const std::filesystem::path& data_dir);

}  // namespace vandrelix::instances
