// The shell on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView per label, the
// embedded pages on the "vandrelix" URI scheme, the page bridge as a script message handler with
// reply (injected into the top frame only, one secret per window), events through script
// evaluation, the navigation filter on the answers to the top frame's own documents, and the GLib
// main loop as the run loop. Build it and run it on the main thread.
#pragma once

#include "shell/shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>

typedef struct _WebKitWebView WebKitWebView;

namespace vandrelix::shell {

class GtkShell final : public Shell {
 public:
  struct Options {
    // Where pages keep their storage; none keeps it in memory for this run only.
    std::optional<std::filesystem::path> web_data_dir;
  };

  // Fails when GTK cannot start (no display) or the context's icon cannot be read.
  static ShellResult<std::unique_ptr<GtkShell>> build(AppContext context, ShellHandlers handlers,
                                                      Options options);
  ~GtkShell() override;

  // Runs the setup handler, then the loop, until an exit request passes; answers its exit code.
  // A failing setup writes "Failed to setup app: {error}" and answers 101.
  int run(RunEventHandler on_run_event);

  // The web view of a window, for tests that drive pages; shell thread only.
  WebKitWebView* web_view(std::string_view label);

  const AppContext& context() const override;
  ShellResult<void> build_window(WindowSpec spec) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  ShellResult<void> show(std::string_view label) override;
  ShellResult<void> hide(std::string_view label) override;
  ShellResult<void> present(std::string_view label) override;
  ShellResult<void> minimize(std::string_view label) override;
  ShellResult<void> unminimize(std::string_view label) override;
  ShellResult<void> maximize(std::string_view label) override;
  ShellResult<void> unmaximize(std::string_view label) override;
  ShellResult<void> toggle_maximize(std::string_view label) override;
  ShellResult<bool> is_minimized(std::string_view label) override;
  ShellResult<bool> is_maximized(std::string_view label) override;
  ShellResult<bool> is_visible(std::string_view label) override;
  ShellResult<void> close(std::string_view label) override;
  ShellResult<void> set_title(std::string_view label, std::string_view title) override;
  ShellResult<std::string> url(std::string_view label) override;
  ShellResult<void> eval_script(std::string_view label, std::string_view script) override;
  ShellResult<void> emit(std::string_view event, const support::Json& payload) override;
  void request_exit(int code) override;
  bool post(std::function<void()> work) override;
  bool on_shell_thread() const override;
  ShellResult<FileDialogPaths> show_file_dialog(const FileDialogPlan& plan) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandrelix::shell
