/*
 * Handles the interface language, the opening of external links and the showing of files in the
 * file manager. Input from the page is trimmed and checked first, and a refused value ends the
 * call before anything is saved or opened. The page gets a fixed error code, while the details of
 * a failed save, browser start or folder opening go to the diagnostics. A language change is
 * stored first, and the tray, the event and the answer are then built from the stored state.
 */
#include "commands/locale_commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>

#include "desktop/shell_openers.hpp"
#include "desktop/tray.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vandrelix::commands {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using support::agent_failure;

// The state's own serialiser gives text; parsing it back keeps its field order and lets the answer
// and the event share one format.
ordered_json locale_json(const instances::LocaleState& state) {
  return ordered_json::parse(instances::serialize_locale_state(state));
}

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// counts as no folder.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CommandResult get_locale(const std::shared_ptr<desktop::DesktopState>& state) {
  return locale_json(instances::locale_state(state->preferences_store->current_locale()));
}

CommandResult set_locale(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                         const std::string& locale) {
  // Parsed before anything is written, so an unknown language leaves the stored preference, the
  // tray and the pages as they were.
  auto wanted = instances::parse_locale(support::trim_white_space(locale));
  if (!wanted) return agent_failure("agent.operation.failed");
  auto saved = state->preferences_store->save_locale(*wanted);
  if (!saved) {
    support::diagnostic(fmt::format("Unable to save locale preference: {}", saved.error()));
    return agent_failure("agent.operation.failed");
  }
  // The tray and the pages follow the saved language; neither failing undoes the change.
  if (auto tray = shell.state<shell::TrayIcon>()) (void)tray->set_menu(desktop::build_tray_menu(saved->locale));
  (void)shell.emit(locale_changed_event, support::Json::parse(instances::serialize_locale_state(*saved)));
  return locale_json(*saved);
}

std::optional<std::string> allowed_external_link(std::string_view url, const ExternalLinkAllowList& allowed) {
  auto parsed = support::Url::parse(support::trim_white_space(url));
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  const std::string& host = parsed->host();
  // The suffix is compared with its leading dot: "docs." before the domain matches, while a longer
  // name that merely ends in the same letters does not. Hosts that are not domain names, such as
  // IP addresses, fail the kind test.
  bool web = parsed->host_kind() == support::UrlHostKind::Domain &&
             (host == allowed.web_domain || host.ends_with(fmt::format(".{}", allowed.web_domain)));
  if (!web) {
    // The bot link is compared whole: a trailing slash, a query or a fragment is enough to refuse
    // it. Web domain links may carry any path, query and fragment.
    bool bot = parsed->host_kind() == support::UrlHostKind::Domain && host == allowed.bot_host &&
               parsed->path() == allowed.bot_path && !parsed->query() && !parsed->fragment();
    if (!bot) return std::nullopt;
  }
  // Applies to both kinds of link: one with a port, user name or password in its parsed form is
  // refused.
  if (parsed->port() || !parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  return parsed->href();
}

CommandResult open_external_url(shell::Shell& shell, const std::string& url) {
  // From here on only the parser's form is used, so the link that was checked is the one the
  // browser receives, not the page's raw text.
  auto link = allowed_external_link(url);
  if (!link) return agent_failure("agent.link.rejected");
  if (auto opened = desktop::shell_openers(shell).open_url_in_browser(*link); !opened) {
    support::diagnostic(fmt::format("Unable to open external url: {}", support::describe_io_error(opened.error())));
    return agent_failure("agent.link.browserFailed");
  }
  return nullptr;
}

CommandResult reveal_file_in_folder(shell::Shell& shell, const std::string& path) {
  // A C string ends at its first NUL, so stat would examine a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return agent_failure("agent.file.folderNotFound");
  std::string text(support::trim_white_space(path));
  fs::path target(text);
  // A relative path would depend on the process's working directory. Text that is empty after
  // trimming is refused here as well.
  if (!target.is_absolute()) return agent_failure("agent.file.folderNotFound");
  auto openers = desktop::shell_openers(shell);
  // The path as given may hold line feeds, which would forge further lines.
  auto log_failure = [shown = support::escape_control_characters(text)](const std::error_code& error) {
    support::diagnostic(fmt::format("Unable to reveal {}: {}", shown, support::describe_io_error(error)));
  };
  std::expected<void, std::error_code> started;
  struct stat info {};
  bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && !S_ISDIR(info.st_mode)) {
    // Answered once the file manager is asked; the folder opened when none answers is that
    // call's own, and so is its failure line.
    started = openers.reveal_file(target, log_failure);
  } else if (exists) {
    started = openers.open_in_explorer(target);
  } else if (target.has_parent_path() && target.parent_path() != target && is_folder(target.parent_path())) {
    // The target itself is missing, so its parent is opened if that is a folder: for a deleted
    // /data/out/report.txt this shows /data/out. Only one level is tried, and the root, being its
    // own parent, is excluded.
    started = openers.open_in_explorer(target.parent_path());
  } else {
    return agent_failure("agent.file.folderNotFound");
  }
  // Reached by the three opening branches alike; a path with nothing to show has already returned
  // above with a different error code.
  if (!started) {
    log_failure(started.error());
    return agent_failure("agent.file.folderOpenFailed");
  }
  return nullptr;
}

}  // namespace vandrelix::commands
