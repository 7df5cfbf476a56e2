// The shell's judge of every call a page makes: the calling window's label (from the shell's own
// window registry, never from the page) and the top-level address of the page it shows are held
// against the capabilities of the application context. A call no applying capability grants, or
// one that an applying capability denies, is refused before any code of the program runs.
#pragma once

#include "shell/app_context.hpp"

#include <string>
#include <string_view>

namespace vandrelix::shell {

struct PageCaller {
  std::string_view window_label;
  std::string_view page_url;  // the top frame's current address; empty when nothing is loaded
};

// Permissions of the shell's own page interface.
namespace shell_permission {
inline constexpr std::string_view default_set = "shell:default";
inline constexpr std::string_view event_listen = "event:allow-listen";
inline constexpr std::string_view window_close = "window:allow-close";
inline constexpr std::string_view window_minimize = "window:allow-minimize";
inline constexpr std::string_view window_toggle_maximize = "window:allow-toggle-maximize";
inline constexpr std::string_view window_start_dragging = "window:allow-start-dragging";
inline constexpr std::string_view window_is_maximized = "window:allow-is-maximized";
inline constexpr std::string_view clipboard_read_text = "clipboard:allow-read-text";
inline constexpr std::string_view clipboard_write_text = "clipboard:allow-write-text";
inline constexpr std::string_view dialog_open = "dialog:allow-open";
inline constexpr std::string_view dialog_save = "dialog:allow-save";
}  // namespace shell_permission

// "Command {name} not allowed by ACL": the page's answer to a refused call.
std::string acl_refusal(std::string_view name);

// A command of the program: it must be in the manifest under exactly this name.
bool admits_command(const AppContext& context, const PageCaller& caller, std::string_view command);

// A permission of the shell's page interface (one of shell_permission).
bool admits_shell_permission(const AppContext& context, const PageCaller& caller,
                             std::string_view permission);

// True when some capability applies to the caller at all (events reach only such pages).
bool any_capability_applies(const AppContext& context, const PageCaller& caller);

bool capability_applies(const Capability& capability, const PageCaller& caller);
// "*" stands for any run of characters; everything else matches itself, case counting.
bool window_pattern_matches(std::string_view pattern, std::string_view label);
// A page of the embedded scheme and host.
bool is_local_page_url(std::string_view url);

}  // namespace vandrelix::shell
