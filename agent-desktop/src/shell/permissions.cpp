#include "shell/permissions.hpp"

#include "shell/embedded_pages.hpp"

#include "support/url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vandrelix::shell {

namespace {

bool has_permission(const Capability& capability, std::string_view permission) {
  return std::ranges::find(capability.permissions, permission) != capability.permissions.end();
}

// The parts of the default set that this shell's page interface has operations for.
bool in_default_set(std::string_view permission) {
  return permission == shell_permission::event_listen || permission == shell_permission::window_is_maximized;
}

// Judged with the one URL parser the session fence uses, so every page the fence lets in is judged
// as the fence saw it: GLib's parser refuses "%" escapes that the fence takes ("100%", "caf%E9"),
// and reads the "\" of "http://evil\@127.0.0.1/" as part of a user name before host 127.0.0.1.
// A prefix test would take "http://127.0.0.1.evil/" for loopback, and the user part of
// "http://127.0.0.1@evil/" for the host.
bool remote_page_matches(const RemotePages& pages, std::string_view url) {
  auto parsed = support::Url::parse(url);
  return parsed && parsed->scheme() == pages.scheme && parsed->host() == pages.host;
}

}  // namespace

std::string acl_refusal(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

bool admits_command(const AppContext& context, const PageCaller& caller, std::string_view command) {
  auto entry = std::ranges::find(context.command_permissions, command, &CommandPermission::command);
  if (entry == context.command_permissions.end()) return false;
  bool allowed = false;
  for (const Capability& capability : context.capabilities) {
    if (!capability_applies(capability, caller)) continue;
    if (has_permission(capability, entry->deny)) return false;
    allowed = allowed || has_permission(capability, entry->allow);
  }
  return allowed;
}

bool admits_shell_permission(const AppContext& context, const PageCaller& caller,
                             std::string_view permission) {
  for (const Capability& capability : context.capabilities) {
    if (!capability_applies(capability, caller)) continue;
    if (has_permission(capability, permission)) return true;
    if (in_default_set(permission) && has_permission(capability, shell_permission::default_set)) return true;
  }
  return false;
}

bool any_capability_applies(const AppContext& context, const PageCaller& caller) {
  return std::ranges::any_of(context.capabilities,
                             [&](const Capability& c) { return capability_applies(c, caller); });
}

bool capability_applies(const Capability& capability, const PageCaller& caller) {
  bool window_fits = std::ranges::any_of(capability.windows, [&](const std::string& pattern) {
    return window_pattern_matches(pattern, caller.window_label);
  });
  if (!window_fits) return false;
  if (capability.local_pages && is_local_page_url(caller.page_url)) return true;
  return std::ranges::any_of(capability.remote_pages,
                             [&](const RemotePages& pages) { return remote_page_matches(pages, caller.page_url); });
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last star: linear enough for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_local_page_url(std::string_view url) {
  // Addresses of the embedded scheme are the shell's own making: the scheme and host, then the
  // path, query or fragment, or nothing.
  std::string origin = fmt::format("{}://{}", embedded_scheme, embedded_host);
  if (!url.starts_with(origin)) return false;
  auto rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace vandrelix::shell
