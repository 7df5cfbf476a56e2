// The fixed texts that the agent and every runtime it starts agree on: the labels that begin the
// signed messages of the binding file and of the desktop-session link, the binding file's name,
// the lifetime mode, the key hand-off prefix and the token header. A runtime checks with the very
// same values, so they never change between installations.
#pragma once

#include <string_view>

namespace vandrelix::manager {

// First line of the binding file's signed message.
inline constexpr std::string_view binding_label = "vandrelix-agent-binding-label-1";
static_assert(binding_label.size() == 31);

// First line of the desktop-session link's signed message.
inline constexpr std::string_view desktop_session_label = "zarn-desktop-session-v1";
static_assert(desktop_session_label.size() == 23);

inline constexpr std::string_view binding_file_name = ".vandrelix-agent-binding.json";

// The runtime's standard input is its lifetime channel: it ends once the input is closed.
inline constexpr std::string_view lifetime_mode = "stdin-v1";

inline constexpr std::string_view key_line_prefix = "ZARNKEY 1 ";

inline constexpr std::string_view agent_token_header = "x-vandrelix-agent-token";

}  // namespace vandrelix::manager
