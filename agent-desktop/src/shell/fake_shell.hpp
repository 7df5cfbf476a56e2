// The shell in memory, for tests that need no display. Windows are records; pages are addresses;
// a page's calls are made by the test (page_invoke, page_shell_call) and pass the same judge and
// routing as in the real shell; emitted events and evaluated scripts are recorded per window.
// Like the real shell, close requests, exit requests and posted work run later on the shell's
// thread: inside run(), or when the test calls run_pending() on the thread that made the shell.
#pragma once

#include "shell/shell.hpp"
#include "shell/task_queue.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vandrelix::shell {

class FakeShell final : public Shell {
 public:
  struct Delivered {
    std::string event;
    support::Json payload;
  };
  struct PageAnswer {
    bool ok = false;
    std::string text;  // the answer's JSON text, or the rejection text
  };

  FakeShell(AppContext context, ShellHandlers handlers);
  ~FakeShell() override;

  // Setup, then posted work until an exit request passes; answers the exit code (101 when setup fails).
  int run(RunEventHandler on_run_event);
  // Runs the posted work now (outside run(), on the thread that made the shell).
  void run_pending();

  // The page of `label` navigates; false when the window's navigation filter refuses.
  bool navigate(std::string_view label, std::string_view url);
  // The page of `label` calls a command / a shell operation through the bridge; waits for the answer.
  PageAnswer page_invoke(std::string_view label, std::string_view command, support::Json args);
  PageAnswer page_shell_call(std::string_view label, std::string_view operation, support::Json args);
  // The user clicks the window's close button.
  void user_close(std::string_view label);
  // The window gains or loses the focus.
  void send_focus(std::string_view label, bool focused);

  std::vector<Delivered> delivered_events(std::string_view label);
  std::vector<std::string> evaluated_scripts(std::string_view label);
  std::optional<std::string> title(std::string_view label);
  std::optional<WindowSpec> spec(std::string_view label);
  std::optional<std::string> clipboard_text();
  std::optional<int> exit_code() const;

  // Answers every file dialog the program shows, on the thread that waits for the dialog; without
  // one, showing a dialog fails.
  using FileDialogAnswerer = std::function<ShellResult<FileDialogPaths>(const FileDialogPlan&)>;
  void set_file_dialog_answerer(FileDialogAnswerer answerer);
  ShellResult<FileDialogPaths> show_file_dialog(const FileDialogPlan& plan) override;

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

  struct Window;

 private:
  Window* find(std::string_view label);
  template <class F>
  auto with_window(std::string_view label, F action);
  PageAnswer page_call(std::string_view label, int kind, std::string_view name, support::Json args);
  void request_close(const std::string& label);
  void exit_request(std::optional<int> code);

  AppContext context_;
  ShellHandlers handlers_;
  RunEventHandler on_run_event_;
  std::shared_ptr<TaskQueue> tasks_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::optional<std::string> clipboard_;
  std::mutex dialog_mutex_;
  FileDialogAnswerer file_dialogs_;
  std::optional<int> exit_code_;
  bool ending_ = false;
};

}  // namespace vandrelix::shell
