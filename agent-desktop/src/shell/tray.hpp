// The tray icon with its menu. A TrayHost builds tray icons; its events (a menu choice, a click
// on the icon) reach the handlers of the TraySpec on the shell's thread. GtkTrayHost shows the
// icon as a StatusNotifierItem when a tray host answers on the session bus, else as a
// GtkStatusIcon; FakeTrayHost keeps the icons in memory for tests and fires their events.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::shell {

// An item (an id and its text) or, with `separator`, a separator line.
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool separator = false;
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};
using TrayMenu = std::vector<TrayMenuEntry>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

struct TraySpec {
  std::string id;
  std::vector<unsigned char> icon_png;
  std::string tooltip;
  TrayMenu menu;
  // Off: a left click reaches the icon handler instead of opening the menu.
  bool menu_on_left_click = false;
  std::function<void(std::string_view menu_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual ShellResult<void> set_menu(TrayMenu menu) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Call on the shell's thread.
  virtual ShellResult<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) = 0;
};

// The tray host of GtkShell; build it on the shell's thread after the shell.
std::shared_ptr<TrayHost> make_gtk_tray_host();

class FakeTrayHost final : public TrayHost {
 public:
  struct Icon;
  ShellResult<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) override;

  // The spec of the icon built with this id, with its current menu.
  std::optional<TraySpec> icon(std::string_view id) const;
  void choose(std::string_view id, std::string_view menu_id);
  void click(std::string_view id, const TrayIconEvent& event);
  // Makes the next build fail.
  void fail_next_build(std::string message) { failure_ = std::move(message); }

 private:
  std::vector<std::shared_ptr<Icon>> icons_;
  std::optional<std::string> failure_;
};

}  // namespace vandrelix::shell
