/*
 * Keeps tray icons in memory as their specs, so a test can read one back by id and fire its
 * callbacks itself.
 */
#include "shell/tray.hpp"

#include <algorithm>

namespace vandrelix::shell {

struct FakeTrayHost::Icon final : TrayIcon {
  TraySpec spec;
  ShellResult<void> set_menu(TrayMenu menu) override {
    spec.menu = std::move(menu);
    return {};
  }
};

ShellResult<std::shared_ptr<TrayIcon>> FakeTrayHost::build_tray(TraySpec spec) {
  // A set failure is used up by one build; the next succeeds.
  if (failure_) {
    ShellError error{*failure_};
    failure_.reset();
    return std::unexpected(error);
  }
  auto icon = std::make_shared<Icon>();
  icon->spec = std::move(spec);
  icons_.push_back(icon);
  return icon;
}

// Answers a copy of the first match, so choose() and click() run a callback that stays alive even
// if it replaces the icon's menu.
std::optional<TraySpec> FakeTrayHost::icon(std::string_view id) const {
  auto it = std::ranges::find_if(icons_, [&](const auto& icon) { return icon->spec.id == id; });
  return it == icons_.end() ? std::nullopt : std::optional((*it)->spec);
}

void FakeTrayHost::choose(std::string_view id, std::string_view menu_id) {
  auto spec = icon(id);
  if (spec && spec->on_menu_event) spec->on_menu_event(menu_id);
}

void FakeTrayHost::click(std::string_view id, const TrayIconEvent& event) {
  auto spec = icon(id);
  if (spec && spec->on_icon_event) spec->on_icon_event(event);
}

}  // namespace vandrelix::shell
