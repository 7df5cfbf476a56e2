// The system's file and folder dialog as the shell shows it: what to show (already worked out by
// the caller: the action, the one filter's patterns, the start folder and the proposed name) and
// what the user chose. The real shell shows GtkFileChooserNative (the desktop portal's dialog
// where one runs) on its own thread, transient for the owner window; the fake shell hands the
// plan to an answerer the test sets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vandrelix::shell {

enum class FileDialogAction { select_folder, open, save };

struct FileDialogFilter {
  std::string name;
  // Glob patterns as GTK takes them ("*.[tT][xX][tT]"); GTK matches them case-sensitively.
  std::vector<std::string> patterns;
};

struct FileDialogPlan {
  FileDialogAction action = FileDialogAction::open;
  // The label of the window the dialog belongs to; none shows it on its own.
  std::optional<std::string> owner;
  bool multiple = false;
  std::optional<FileDialogFilter> filter;
  std::optional<std::filesystem::path> start_folder;
  // The file name field of a save dialog.
  std::optional<std::string> proposed_name;
  // A save dialog asks before an existing file is chosen.
  bool confirm_overwrite = false;
};

// The chosen paths in the dialog's order; empty when the user closed the dialog without choosing.
using FileDialogPaths = std::vector<std::string>;

}  // namespace vandrelix::shell
