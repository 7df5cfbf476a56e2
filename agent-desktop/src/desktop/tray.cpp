/*
 * Builds the tray menu from text tables embedded as JSON and turns menu choices and icon clicks
 * into calls on the shell. A text is looked up by key in the table of the chosen locale, which is
 * parsed when that language is first asked for. The ids given to the menu entries are the strings
 * the menu handler compares, so the two must change together.
 */
#include "desktop/tray.hpp"

#include "desktop/window_helpers.hpp"
#include "support/strict_json.hpp"

#include <map>

namespace vandrelix::desktop {

namespace {

using TextTable = std::map<std::string, std::string, std::less<>>;

// Both tables carry the same keys; one missing from a table would show up as the bare key. The
// controlCenterRequired texts are not part of the menu but can be had through tray_text.
constexpr std::string_view vietnamese_texts = R"({
  "tray.show": "Hiện Vandrelix",
  "tray.quit": "Thoát Vandrelix",
  "controlCenterRequired.title": "Hãy mở trong Trung tâm điều khiển Vandrelix",
  "controlCenterRequired.heading": "Hãy mở trong Trung tâm điều khiển",
  "controlCenterRequired.body": "Không thể mở riêng tài khoản này. Hãy quay lại Trung tâm điều khiển Vandrelix và nhấn “Vào Vandrelix” trong danh sách tài khoản.",
  "controlCenterRequired.back": "Quay lại Trung tâm điều khiển"
})";

constexpr std::string_view chinese_texts = R"({
  "tray.show": "显示 Vandrelix",
  "tray.quit": "退出 Vandrelix",
  "controlCenterRequired.title": "请在 Vandrelix 控制中心中打开",
  "controlCenterRequired.heading": "请在控制中心里打开",
  "controlCenterRequired.body": "这个账号不能单独打开。请返回 Vandrelix 控制中心，在账号列表中点击“进入 Vandrelix”。",
  "controlCenterRequired.back": "返回控制中心"
})";

// A table that does not parse is an empty one.
TextTable parse_table(std::string_view text) {
  TextTable table;
  auto document = support::parse_strict_json(text);
  if (!document || !document->is_object()) return table;
  for (const auto& [key, value] : document->items()) {
    if (value.is_string()) table.emplace(key, value.get<std::string>());
  }
  return table;
}

// Parsed once, on first use; static initialisation is safe against concurrent first uses.
const TextTable& table_for(instances::Locale locale) {
  if (locale == instances::Locale::vi) {
    static const TextTable vietnamese = parse_table(vietnamese_texts);
    return vietnamese;
  }
  // Every locale other than vi ends up here.
  static const TextTable chinese = parse_table(chinese_texts);
  return chinese;
}

}  // namespace

std::string tray_text(instances::Locale locale, std::string_view key) {
  const auto& table = table_for(locale);
  // The table's std::less<> lets a string_view be looked up without building a string first.
  auto it = table.find(key);
  return it == table.end() ? std::string(key) : it->second;
}

shell::TrayMenu build_tray_menu(instances::Locale locale) {
  // The middle entry is the separator: no id, no text, and the flag set.
  return {{"show", tray_text(locale, "tray.show")}, {"", "", true}, {"quit", tray_text(locale, "tray.quit")}};
}

void on_tray_menu_event(shell::Shell& shell, std::string_view menu_id) {
  if (menu_id == "show") {
    show_main_window(shell);
  } else if (menu_id == "quit") {
    shell.request_exit(0);
  }
}

void on_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event) {
  // Press and release arrive as separate events; taking only the release reveals the window once
  // per click.
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::TrayIconEvent::Button::left &&
      event.state == shell::TrayIconEvent::ButtonState::up) {
    show_main_window(shell);
  }
}

}  // namespace vandrelix::desktop
