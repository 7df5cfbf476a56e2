/*
 * Turns a request for a file or folder dialog into a plan for the shell, and the shell's paths
 * into one form of answer. Command tasks and page calls meet in `run_native_dialog`, which checks
 * the mode, starts a thread and joins it; on that thread `show_file_dialog` has the plan built,
 * shows it and reduces the paths. The patch file picker asks the shell directly on its caller's
 * thread. Page calls are checked for types first and cleaned later, inside a task. No state is
 * kept between calls.
 */
#include "desktop/native_dialogs.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <expected>
#include <filesystem>
#include <thread>

#include "desktop/tasks.hpp"
#include "support/diagnostics.hpp"
#include "support/text.hpp"

namespace vandrelix::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view picker_failed = "agent.file.pickerFailed";
constexpr std::string_view default_filter_label = "Vandrelix";
// Linux keeps at most 15 bytes of a thread name: the longest prefix of "vandrelix-file-dialog".
constexpr const char* dialog_thread_name = "vandrelix-file-";

// Callers get the same text whatever went wrong with the dialog; the cause, where there is one to
// tell, goes to the diagnostic line.
std::string failure() { return support::make_agent_error(picker_failed).text(); }

// `stat` follows symbolic links, so a link to a folder counts as one. A path that is missing or
// cannot be examined answers false and is not an error.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

shell::FileDialogAction action_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::folder: return shell::FileDialogAction::select_folder;
    case DialogKind::save_file: return shell::FileDialogAction::save;
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case DialogKind::open_file: break;
  }
  return shell::FileDialogAction::open;
}

// The path without trailing separators, so that its last component is a name.
fs::path without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The size check above keeps a lone "/" whole. "/home/u/" becomes "/home/u", whose last
  // component is "u"; with the separator left on it would be empty.
  return fs::path(std::move(text));
}

DialogSelection selection_of(const DialogRequest& request, shell::FileDialogPaths paths) {
  // Dropped before the emptiness test, so a list holding nothing but empty texts answers `none`,
  // the same as a cancelled dialog.
  std::erase_if(paths, [](const std::string& path) { return path.empty(); });
  if (paths.empty()) return {};
  if (request.kind == DialogKind::open_file && request.multiple) {
    return {DialogSelection::Form::several, std::move(paths)};
  }
  // Any further paths are ignored here, since the request did not allow more than one.
  return {DialogSelection::Form::one, {std::move(paths.front())}};
}

// The body of the dialog thread: the outcome, or none when the dialog code failed unexpectedly.
std::optional<DialogResult> native_dialog_thread_main(shell::Shell& shell, const DialogRequest& request) {
  ::pthread_setname_np(::pthread_self(), dialog_thread_name);
  // An exception that leaves a thread's function ends the process through `std::terminate`. Here
  // it becomes an empty outcome, which the joining thread can tell from an error the dialog
  // answered.
  try {
    return show_file_dialog(shell, request);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

DialogResult run_native_dialog(shell::Shell& shell, std::string_view mode, std::vector<std::string> extensions,
                               std::string filter_name, bool multiple, std::string default_path,
                               std::optional<std::string> owner) {
  auto kind = dialog_kind_from_mode(mode);
  if (!kind) return std::unexpected(failure());
  // The fields are filled by position. `filter_name` and `default_path` are neighbours of the same
  // type, so swapping them would still compile.
  DialogRequest request{std::move(owner), std::move(extensions), std::move(filter_name), std::move(default_path),
                        multiple, *kind};
  // Written by the dialog thread and read here after the join, which orders the two, so no lock is
  // needed. The join also keeps this frame alive for as long as the thread uses its references.
  std::optional<DialogResult> outcome;
  try {
    std::thread dialog([&] { outcome = native_dialog_thread_main(shell, request); });
    dialog.join();
  } catch (const std::system_error& error) {
    // Reached when the thread cannot be created. What the dialog code throws does not come here,
    // as it is caught on the dialog thread.
    support::diagnostic(fmt::format("Unable to start the file dialog thread: {}", error.code().message()));
    return std::unexpected(failure());
  }
  if (!outcome) {
    support::diagnostic("The file dialog thread panicked");
    return std::unexpected(failure());
  }
  return std::move(*outcome);
}

DialogResult show_file_dialog(shell::Shell& shell, const DialogRequest& request) {
  auto paths = shell.show_file_dialog(dialog_plan(request));
  if (!paths) {
    support::diagnostic(fmt::format("Unable to open the system file dialog: {}", paths.error().message));
    return std::unexpected(failure());
  }
  return selection_of(request, std::move(*paths));
}

// Asks the file system about the default path but does not change it. For a save with
// "/home/u/a.txt", where "/home/u" is a folder and "a.txt" is not, the dialog starts in "/home/u"
// and proposes "a.txt". If the default path is itself a folder, the dialog starts there and
// proposes no name.
shell::FileDialogPlan dialog_plan(const DialogRequest& request) {
  shell::FileDialogPlan plan;
  plan.action = action_of(request.kind);
  plan.owner = request.owner;
  // The same condition decides the answer's form in `selection_of`; the two must change together,
  // or a list could be cut down to its first path.
  plan.multiple = request.kind == DialogKind::open_file && request.multiple;
  plan.confirm_overwrite = request.kind == DialogKind::save_file;
  // Without extensions the plan carries no filter at all, rather than one with an empty pattern
  // list.
  if (request.kind != DialogKind::folder && !request.extensions.empty()) {
    plan.filter = shell::FileDialogFilter{request.filter_name, dialog_filter_patterns(request.extensions)};
  }
  const std::string& given = request.default_path;
  // A NUL would end the text early in `c_str()`, so `stat` would examine a shorter path than the
  // one given. Such a default path is ignored, while the action, owner and filter set above still
  // stand.
  if (given.empty() || given.find('\0') != std::string::npos) return plan;
  fs::path path = without_trailing_separators(given);
  // GTK starts only at absolute folders; a relative path would be read against our own folder.
  if (path.is_absolute() && is_folder(path)) {
    plan.start_folder = path;
    return plan;
  }
  // The path itself is no folder, but its parent may be one: the usual case for a file to be saved
  // that does not exist yet.
  if (path.is_absolute() && path.has_parent_path() && is_folder(path.parent_path())) {
    plan.start_folder = path.parent_path();
  }
  // Stands outside the absolute-path checks, so a relative "docs/a.txt" gives no start folder but
  // still proposes "a.txt".
  if (request.kind == DialogKind::save_file && path.has_filename()) plan.proposed_name = path.filename().string();
  return plan;
}

std::optional<DialogKind> dialog_kind_from_mode(std::string_view mode) {
  if (mode == "directory") return DialogKind::folder;
  if (mode == "open-file") return DialogKind::open_file;
  if (mode == "save-file") return DialogKind::save_file;
  return std::nullopt;
}

// Gives one pattern per extension in the same order. Only ASCII letters are paired with their
// other case, so "p7" becomes "*.[pP]7"; other bytes outside the wildcard set are copied as they
// are.
std::vector<std::string> dialog_filter_patterns(const std::vector<std::string>& extensions) {
  std::vector<std::string> patterns;
  for (const auto& extension : extensions) {
    std::string pattern = "*.";
    for (char c : extension) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower >= 'a' && lower <= 'z') {
        pattern += fmt::format("[{}{}]", lower, static_cast<char>(lower - 'a' + 'A'));
      } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
        // Taken as the character itself, never as a wildcard.
        pattern += fmt::format("[{}]", c);
      } else {
        pattern += c;
      }
    }
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// The extensions and the label are passed on as given, so a caller with text from a page cleans
// them first, as `on_page_dialog` does. A missing default path becomes the empty text, which
// `dialog_plan` takes as none.
DialogResult pick_path_task(shell::Shell& shell, std::string_view mode, std::vector<std::string> extensions,
                            std::string filter_name, bool multiple, std::optional<std::string> default_path,
                            std::optional<std::string> owner) {
  return run_native_dialog(shell, mode, std::move(extensions), std::move(filter_name), multiple,
                           default_path.value_or(""), std::move(owner));
}

DialogResult pick_folder_task(shell::Shell& shell, std::string default_path, std::optional<std::string> owner) {
  // The plan for a folder has no filter, so the label given here does not show in the dialog.
  return run_native_dialog(shell, "directory", {}, std::string(default_filter_label), false, std::move(default_path),
                           std::move(owner));
}

// Blocks the calling thread itself for the shell's answer, without the extra thread of
// `run_native_dialog`. The plan names no owner and no start folder.
support::TextResult<std::optional<std::string>> pick_patch_file_task(shell::Shell& shell) {
  shell::FileDialogPlan plan;
  plan.action = shell::FileDialogAction::open;
  plan.filter = shell::FileDialogFilter{std::string(default_filter_label), dialog_filter_patterns({"wpatch"})};
  auto paths = shell.show_file_dialog(plan);
  if (!paths) {
    support::diagnostic(fmt::format("Unable to open the system file dialog: {}", paths.error().message));
    return std::unexpected(failure());
  }
  auto chosen = std::ranges::find_if(*paths, [](const std::string& p) { return !p.empty(); });
  // Cancelling is a success with an empty value; the error side is kept for a shell that could not
  // show the dialog.
  if (chosen == paths->end()) return std::optional<std::string>();
  return std::optional<std::string>(*chosen);
}

// Keeps the order of first appearance. From {".PNG", "png", "tar.gz"} comes {"png"}: the first
// loses its dot and is lowered, the second is then a duplicate, and the third is refused for its
// inner dot.
std::vector<std::string> clean_dialog_extensions(const std::vector<std::string>& extensions) {
  constexpr std::size_t most_extensions = 16;
  constexpr std::size_t longest_extension = 32;
  std::vector<std::string> accepted;
  for (const auto& entry : extensions) {
    // Only accepted entries count towards the limit; refused ones and duplicates use up no place.
    if (accepted.size() == most_extensions) break;
    std::string_view text = support::trim_white_space(entry);
    while (text.starts_with('.')) text.remove_prefix(1);
    std::string extension(text);
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An entry that breaks a rule is dropped whole, never shortened or repaired. The test comes
    // after lowering, so it need not allow capitals, and the duplicate search compares lowered
    // texts.
    bool fits = !extension.empty() && extension.size() <= longest_extension &&
                std::ranges::all_of(extension, [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                });
    if (!fits || std::ranges::find(accepted, extension) != accepted.end()) continue;
    accepted.push_back(std::move(extension));
  }
  return accepted;
}

std::string clean_filter_label(std::string_view label) {
  constexpr std::size_t most_characters = 48;
  // Decoded first, so that the loop steps over whole characters and the cut cannot fall inside
  // one. `rest` is a view into this string, which therefore has to outlive the loop.
  std::string valid = support::decode_utf8_lossy(label);
  std::string kept;
  std::size_t count = 0;
  std::string_view rest = valid;
  while (!rest.empty() && count < most_characters) {
    auto decoded = support::decode_utf8_char(rest);
    if (!decoded) break;
    char32_t c = decoded->value;
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // A control character is skipped without being counted, so it takes no place from the visible
    // ones.
    if (!control) {
      kept.append(rest.substr(0, decoded->length));
      ++count;
    }
    rest.remove_prefix(decoded->length);
  }
  // Trimmed after the cut: leading blanks have already used up part of the 48, and a label of
  // blanks alone falls back to the default.
  std::string trimmed(support::trim_white_space(kept));
  return trimmed.empty() ? std::string(default_filter_label) : trimmed;
}

support::Json selection_value(const DialogSelection& selection) {
  switch (selection.form) {
    case DialogSelection::Form::none: return nullptr;
    // `front()` needs at least one path; `selection_of` uses this form only for a list that is not
    // empty.
    case DialogSelection::Form::one: return selection.paths.front();
    case DialogSelection::Form::several: return selection.paths;
  }
  return nullptr;
}

namespace {

// The page's options checked for their types only. The extensions and the label stay uncleaned
// until the task runs.
struct PageDialogOptions {
  std::string mode;
  bool multiple = false;
  std::vector<std::string> extensions;
  std::string filter_name;
  std::optional<std::string> default_path;
};

// A key that is absent or null keeps its default, while a value of the wrong type refuses the
// whole call before any task starts. A refusal reads, for example: invalid args `multiple` for
// command `dialog.open`: expected a boolean.
std::expected<PageDialogOptions, std::string> read_page_dialog_options(const shell::DialogCall& call) {
  std::string_view name = call.save ? "dialog.save" : "dialog.open";
  auto refuse = [&](std::string_view key, std::string_view detail) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, name, detail));
  };
  auto present = [&](const char* key) { return call.options.contains(key) && !call.options[key].is_null(); };
  PageDialogOptions options;
  bool directory = false;
  for (const char* key : {"directory", "multiple"}) {
    if (!present(key)) continue;
    if (!call.options[key].is_boolean()) return refuse(key, "expected a boolean");
    (std::string_view(key) == "directory" ? directory : options.multiple) = call.options[key].get<bool>();
  }
  if (present("defaultPath")) {
    if (!call.options["defaultPath"].is_string()) return refuse("defaultPath", "expected a string");
    options.default_path = call.options["defaultPath"].get<std::string>();
  }
  if (present("filters")) {
    const auto& filters = call.options["filters"];
    if (!filters.is_array()) return refuse("filters", "expected a list of filters");
    // An empty list means the same as no filters. Entries after the first are neither read nor
    // checked.
    if (!filters.empty()) {
      const auto& first = filters[0];
      if (!first.is_object()) return refuse("filters", "expected a filter object");
      if (first.contains("name") && !first["name"].is_null()) {
        if (!first["name"].is_string()) return refuse("filters", "expected the filter's name as a string");
        options.filter_name = first["name"].get<std::string>();
      }
      if (first.contains("extensions") && !first["extensions"].is_null()) {
        if (!first["extensions"].is_array()) return refuse("filters", "expected the filter's extensions as a list");
        for (const auto& extension : first["extensions"]) {
          if (!extension.is_string()) return refuse("filters", "expected the filter's extensions as strings");
          options.extensions.push_back(extension.get<std::string>());
        }
      }
    }
  }
  // A save wins over `directory`, although a wrong type for that key was refused above even for a
  // save.
  options.mode = call.save ? "save-file" : directory ? "directory" : "open-file";
  return options;
}

}  // namespace

void on_page_dialog(shell::Shell& shell, shell::DialogCall call) {
  auto options = read_page_dialog_options(call);
  // Answered on the calling thread. `call` is still whole here because it is moved from only
  // further down, after the options have been read.
  if (!options) return call.responder.reject(std::move(options.error()));
  auto tasks = shell.state<TaskRunner>();
  // Work that cannot start is dropped, and the responder it held answers the call itself.
  if (!tasks) return;
  // Shared by this function and the task, so the responder lives until the last of them lets go of
  // it.
  auto held = std::make_shared<shell::DialogCall>(std::move(call));
  try {
    // The wait for the user happens inside the task, not in this handler. The options are moved in
    // because this frame may be gone by then; `shell` is held by reference and must outlive the
    // task.
    tasks->spawn([&shell, held, options = std::move(*options)] {
      auto chosen = pick_path_task(shell, options.mode, clean_dialog_extensions(options.extensions),
                                   clean_filter_label(options.filter_name), options.multiple, options.default_path,
                                   held->window_label);
      if (!chosen) return held->responder.reject(chosen.error());
      held->responder.resolve_json(selection_value(*chosen));
    });
  } catch (const std::system_error&) {
    // No thread: `held` goes with this call and answers it as ended.
  }
}

}  // namespace vandrelix::desktop
