// The application context the shell is built from: identity, the content policy of the program's
// own pages, the embedded pages, the window icon, the command permission manifest and the
// capabilities that decide which window, showing which page, may call what.
// The product's values are made by desktop/app_context.hpp; the shell only reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::shell {

// One file of the embedded pages; `path` is relative to the pages' root ("index.html").
struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

struct AppIdentity {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  std::string version;
  std::string development_url;
};

// The two permissions of one command of the program: "allow-x-y" and "deny-x-y" for "x_y".
struct CommandPermission {
  std::string command;
  std::string allow;
  std::string deny;
};

// Pages a capability admits. Local pages are the embedded ones; a remote page is admitted when its
// top-level address has exactly this scheme and host, with any port and any path.
struct RemotePages {
  std::string scheme;
  std::string host;
};

struct Capability {
  std::string identifier;
  // Exact labels, or globs where "*" stands for any run of characters ("runtime-*").
  std::vector<std::string> windows;
  bool local_pages = false;
  std::vector<RemotePages> remote_pages;
  // Command permissions ("allow-get-locale") and shell permissions ("shell:default").
  std::vector<std::string> permissions;
};

struct AppContext {
  AppIdentity identity;
  std::string content_security_policy;
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> bundle_icons;
  // PNG bytes; also every window's default icon.
  std::optional<std::span<const unsigned char>> default_window_icon;
  bool global_script_interface = true;
  std::vector<CommandPermission> command_permissions;
  std::vector<Capability> capabilities;
};

}  // namespace vandrelix::shell
