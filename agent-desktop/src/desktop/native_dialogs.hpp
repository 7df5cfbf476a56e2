// The system's file and folder dialogs for the commands and for the pages' own dialog calls.
// `run_native_dialog` reads the mode text, works out the dialog (the one filter, the start place,
// the overwrite question of a save), shows it on a thread of its own through the shell, which is
// the dialog backend (GtkFileChooserNative in the real shell, a test's answerer in the fake one),
// and waits until the user closes it. The caller's thread blocks meanwhile; the shell's thread and
// every other task keep running, and several dialogs may be open at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "support/agent_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::desktop {

enum class DialogKind { folder = 0, open_file = 1, save_file = 2 };

// "directory", "open-file", "save-file", exactly.
std::optional<DialogKind> dialog_kind_from_mode(std::string_view mode);

struct DialogRequest {
  // The label of the calling window, which the dialog belongs to; none: a dialog of its own.
  std::optional<std::string> owner;
  std::vector<std::string> extensions;  // without dots; ignored for folders
  std::string filter_name;
  std::string default_path;  // empty: none
  bool multiple = false;     // open-file only
  DialogKind kind = DialogKind::open_file;
};

// One path, several paths (open-file with `multiple`, also when one was chosen), or none.
struct DialogSelection {
  enum class Form { none, one, several };
  Form form = Form::none;
  std::vector<std::string> paths;
  friend bool operator==(const DialogSelection&, const DialogSelection&) = default;
};

// The dialog's outcome, or the AgentError text of "agent.file.pickerFailed".
using DialogResult = support::TextResult<DialogSelection>;

// Each extension as a pattern that matches it in any letter case: "wpatch" -> "*.[wW][pP][aA][tT][cC][hH]".
std::vector<std::string> dialog_filter_patterns(const std::vector<std::string>& extensions);

// What the shell is asked to show for the request.
shell::FileDialogPlan dialog_plan(const DialogRequest& request);

// Shows the dialog on the calling thread and waits for it; a failure of the shell is logged as
// "Unable to open the system file dialog: {err}".
DialogResult show_file_dialog(shell::Shell& shell, const DialogRequest& request);

// Unknown mode: the failure at once, with no thread and no line. Otherwise the dialog on its own
// thread ("vandrelix-file-", the longest part of "vandrelix-file-dialog" a Linux thread name
// holds), joined before the answer.
DialogResult run_native_dialog(shell::Shell& shell, std::string_view mode, std::vector<std::string> extensions,
                               std::string filter_name, bool multiple, std::string default_path,
                               std::optional<std::string> owner);

// The tasks of the path picker, the files-folder change and the local patch install.
DialogResult pick_path_task(shell::Shell& shell, std::string_view mode, std::vector<std::string> extensions,
                            std::string filter_name, bool multiple, std::optional<std::string> default_path,
                            std::optional<std::string> owner);
DialogResult pick_folder_task(shell::Shell& shell, std::string default_path, std::optional<std::string> owner);
// One existing file of the filter "Vandrelix" for "wpatch"; none when the user cancelled.
support::TextResult<std::optional<std::string>> pick_patch_file_task(shell::Shell& shell);

// What a page's extension list and filter label come to before they reach a dialog: extensions
// trimmed, without leading dots, lower case, 1 to 32 of a-z 0-9 "_" "-", each once, at most 16;
// the label without control characters, at most 48 characters, trimmed, "Vandrelix" when empty.
std::vector<std::string> clean_dialog_extensions(const std::vector<std::string>& extensions);
std::string clean_filter_label(std::string_view label);

// The answer a page receives for a selection: null, a text, or a list of texts.
support::Json selection_value(const DialogSelection& selection);

// The shell's handler of the pages' own `dialog.open` and `dialog.save` calls, each run for the
// calling window as a task of the shell's managed TaskRunner (without one, the call is answered as
// ended). Options: `directory` and `multiple` (open only), `defaultPath`, `filters` (the first
// {name, extensions}, cleaned like the path picker's); answers like the path picker.
void on_page_dialog(shell::Shell& shell, shell::DialogCall call);

}  // namespace vandrelix::desktop
