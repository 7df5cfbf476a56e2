// The test's own connection to the X display, to look at another program's windows as the user
// sees them (shown, stacked, focused) and to ask for a close as a window manager would. The
// virtual display has no window manager: what a window shows is what its program asked for.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrelix::desktop_tests {

class XDisplay {
 public:
  enum class Shown { yes, hidden, gone };

  XDisplay() : display_(XOpenDisplay(nullptr)) {
    // A window that goes away while it is looked at is an answer, not a failure.
    if (display_) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool open() const { return display_ != nullptr; }

  // The top-level window of the process with this title and at least this size, once it has one
  // (the tray icon's window, made by the same process, may carry the same title).
  std::optional<Window> find(pid_t pid, const std::string& title, unsigned min_width, unsigned min_height) {
    for (Window window : top_level()) {
      XWindowAttributes attributes{};
      if (pid_of(window) == pid && title_of(window) == title && XGetWindowAttributes(display_, window, &attributes) &&
          static_cast<unsigned>(attributes.width) >= min_width &&
          static_cast<unsigned>(attributes.height) >= min_height) {
        return window;
      }
    }
    return std::nullopt;
  }

  // Every top-level window, for a failure message.
  std::string describe() {
    std::string text;
    for (Window window : top_level()) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, window, &attributes)) continue;
      text += "\n  " + std::to_string(window) + " pid " + std::to_string(pid_of(window).value_or(0)) + " \"" +
              title_of(window) + "\" " + std::to_string(attributes.width) + "x" + std::to_string(attributes.height) +
              (attributes.map_state == IsViewable ? " shown" : " not shown");
    }
    return text;
  }

  Shown shown(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return Shown::gone;
    return attributes.map_state == IsViewable ? Shown::yes : Shown::hidden;
  }

  // The window has the keyboard focus, itself or a window inside it.
  bool focused(Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    for (Window at = focus; at != 0 && at != PointerRoot;) {
      if (at == window) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, at, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (at == root) break;
      at = parent;
    }
    return false;
  }

  // `upper` lies above `lower` in the stacking order.
  bool above(Window upper, Window lower) {
    auto order = top_level();
    auto up = std::find(order.begin(), order.end(), upper);
    auto low = std::find(order.begin(), order.end(), lower);
    return up != order.end() && low != order.end() && up > low;
  }

  // What a window manager sends when the user closes the window (WM_DELETE_WINDOW).
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

  // With no window manager the keyboard focus follows the pointer, which an earlier test may have
  // left anywhere: in the screen's far corner it lies over no window, and gives none the focus.
  void move_pointer_away() {
    Screen* screen = DefaultScreenOfDisplay(display_);
    XWarpPointer(display_, None, RootWindowOfScreen(screen), 0, 0, 0, 0, WidthOfScreen(screen) - 1,
                 HeightOfScreen(screen) - 1);
    XSync(display_, False);
  }

  // A window of the test's own, shown on top and given the focus: what the user worked in last.
  Window show_own_window() {
    Window root = DefaultRootWindow(display_);
    Window window = XCreateSimpleWindow(display_, root, 0, 0, 300, 200, 0, 0, 0);
    XMapRaised(display_, window);
    XSync(display_, False);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    return window;
  }

  // Polls `condition` until it holds; a bounded wait, so that a fault fails instead of hanging.
  bool wait_until(const std::function<bool()>& condition, const std::string& what) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "never " << what << "; the windows, bottom first:" << describe();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The root's children, bottom first.
  std::vector<Window> top_level() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> windows;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
      XFree(children);
    }
    return windows;
  }

  std::optional<pid_t> pid_of(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display_, window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &left, &data) == Success &&
        data && format == 32 && items == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  std::string title_of(Window window) {
    XTextProperty text{};
    std::string title;
    if (XGetWMName(display_, window, &text) && text.value) {
      title.assign(reinterpret_cast<char*>(text.value), text.nitems);
      XFree(text.value);
    }
    return title;
  }

  Display* display_;
};

}  // namespace vandrelix::desktop_tests
