// The interface language (read, and changed with the tray relabelled and every page told), the
// runtime pages' external links (only to the product's own site and its bot), and showing a
// file or folder in the file manager. All four run on the shell's thread.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vandrelix::commands {

// The links `open_external_url` lets through: https to the web domain or any of its subdomains,
// or exactly the bot's path on the messaging service's short-link host.
struct ExternalLinkAllowList {
  std::string_view web_domain = "vandrelix.app";
  std::string_view bot_host = "t.me";
  std::string_view bot_path = "/vandrelix_bot";
};

inline constexpr std::string_view locale_changed_event = "locale-changed";

CommandResult get_locale(const std::shared_ptr<desktop::DesktopState>& state);
CommandResult set_locale(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                         const std::string& locale);

// The parser's form of the link when the allow-list admits it.
std::optional<std::string> allowed_external_link(std::string_view url,
                                                 const ExternalLinkAllowList& allowed = ExternalLinkAllowList{});
CommandResult open_external_url(shell::Shell& shell, const std::string& url);

CommandResult reveal_file_in_folder(shell::Shell& shell, const std::string& path);

}  // namespace vandrelix::commands
