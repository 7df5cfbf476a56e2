/*
 * Assembles the one value that tells the shell who the program is, which files it embeds and which
 * window may call which command. Three command lists drive the permissions: the full list yields
 * an allow and a deny name for each command, and the two shorter ones grant the allow names to the
 * console and to the runtime pages. All these names go through permission_name, so a grant is
 * spelled exactly like its manifest entry. A new command therefore needs a place in the full list
 * and in the list of each page kind that calls it.
 */
#include "desktop/app_context.hpp"

#include "shell/embedded_pages.hpp"
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>

namespace vandrelix::desktop {

// Generated from the console's folder and the icons at build time.
std::span<const shell::EmbeddedAsset> console_assets();
std::span<const shell::EmbeddedAsset> icon_assets();

// The size is part of the type and is repeated in the header. One name too many fails to compile,
// but one too few leaves an empty last entry, which would become a permission named just "allow-".
const std::array<std::string_view, 29> command_names{
    "apply_network_config",
    "apply_runtime_update",
    "change_instance_files_dir",
    "check_runtime_update_status",
    "create_runtime_instance",
    "delete_runtime_instance",
    "desktop_platform",
    "detect_network_proxy",
    "download_full_update_package",
    "get_locale",
    "install_full_update",
    "install_runtime_patch_from_file",
    "network_config",
    "open_external_url",
    "open_instance_files_dir",
    "open_runtime_instance",
    "open_update_download_link",
    "pick_runtime_path",
    "rename_runtime_instance",
    "restart_runtime_instance",
    "retry_runtime_initialization",
    "reveal_file_in_folder",
    "runtime_instances",
    "runtime_version",
    "set_locale",
    "start_runtime_instance",
    "stop_runtime_instance",
    "sync_runtime_files_dir",
    "test_network_config",
};

namespace {

// Together with the 10 runtime page commands this covers the full list: 21 + 10 - 2 = 29, as only
// get_locale and set_locale stand in both.
constexpr std::array<std::string_view, 21> console_commands{
    "apply_runtime_update",
    "change_instance_files_dir",
    "check_runtime_update_status",
    "create_runtime_instance",
    "delete_runtime_instance",
    "desktop_platform",
    "download_full_update_package",
    "get_locale",
    "install_full_update",
    "install_runtime_patch_from_file",
    "open_instance_files_dir",
    "open_runtime_instance",
    "open_update_download_link",
    "rename_runtime_instance",
    "restart_runtime_instance",
    "retry_runtime_initialization",
    "runtime_instances",
    "runtime_version",
    "set_locale",
    "start_runtime_instance",
    "stop_runtime_instance",
};

// Network settings, path picking and file reveal are granted here and not to the console;
// starting, stopping and updating runtimes is left out.
constexpr std::array<std::string_view, 10> runtime_page_commands{
    "apply_network_config", "detect_network_proxy", "get_locale",           "network_config",
    "open_external_url",    "pick_runtime_path",    "reveal_file_in_folder", "set_locale",
    "sync_runtime_files_dir", "test_network_config",
};

// Turns underscores into hyphens: "allow-" and "get_locale" give "allow-get-locale".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name = fmt::format("{}{}", prefix, command);
  std::ranges::replace(name, '_', '-');
  return name;
}

// The window and clipboard permissions go to both page kinds; the file dialogs are added only for
// the runtime pages.
std::vector<std::string> shell_permissions(bool with_dialogs) {
  namespace p = shell::shell_permission;
  std::vector<std::string> list{std::string(p::default_set),          std::string(p::window_close),
                                std::string(p::window_minimize),      std::string(p::window_toggle_maximize),
                                std::string(p::window_start_dragging), std::string(p::window_is_maximized),
                                std::string(p::clipboard_read_text),  std::string(p::clipboard_write_text)};
  if (with_dialogs) {
    list.emplace_back(p::dialog_open);
    list.emplace_back(p::dialog_save);
  }
  return list;
}

template <std::size_t N>
std::vector<std::string> with_commands(std::vector<std::string> list, const std::array<std::string_view, N>& commands) {
  for (std::string_view command : commands) list.push_back(permission_name("allow-", command));
  return list;
}

// Without 'unsafe-inline', inline scripts and inline styles are refused, so console pages must
// keep both in files of their own. Port 1420 is also that of `development_url`, so the two change
// together.
std::string content_security_policy() {
  // The bridge is a script message handler, so it has no origin of its own to list in connect-src.
  return "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
         "connect-src 'self' ipc: ws://127.0.0.1:1420";
}

}  // namespace

shell::AppContext generate_app_context() {
  shell::AppContext context;
  context.identity = {
      .product_name = "Vandrelix",
      .main_binary_name = "vandrelix",
      .identifier = "com.vandrelix.app",
      .version = "1.0.0",
      .development_url = "http://127.0.0.1:1420/",
  };
  context.content_security_policy = content_security_policy();
  context.assets = console_assets();
  context.bundle_icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  // If the icon is not among the assets, the window icon keeps its default value and start-up goes
  // on.
  if (const shell::EmbeddedAsset* icon = shell::find_asset(icon_assets(), "icon.png")) {
    context.default_window_icon = icon->bytes;
  }
  context.global_script_interface = true;
  for (std::string_view command : command_names) {
    context.command_permissions.push_back(
        {std::string(command), permission_name("allow-", command), permission_name("deny-", command)});
  }
  context.capabilities.push_back({
      .identifier = "console",
      .windows = {std::string(main_window_label)},
      .local_pages = true,
      .remote_pages = {},
      .permissions = with_commands(shell_permissions(false), console_commands),
  });
  // The label "main" does not match "runtime-*", so no window falls under both capabilities. These
  // pages are not embedded but come over http from the local machine, hence no local pages; the
  // entry names no port.
  context.capabilities.push_back({
      .identifier = "runtime-pages",
      .windows = {"runtime-*"},
      .local_pages = false,
      .remote_pages = {{.scheme = "http", .host = "127.0.0.1"}},
      .permissions = with_commands(shell_permissions(true), runtime_page_commands),
  });
  return context;
}

}  // namespace vandrelix::desktop
