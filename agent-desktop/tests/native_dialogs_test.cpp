// The dialog runner and what it asks the shell to show, with the fake shell answering dialogs.
#include "desktop/native_dialogs.hpp"

#include "desktop/app_context.hpp"
#include "shell/fake_shell.hpp"
#include "support/diagnostics.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

namespace vandrelix::desktop {
namespace {

using shell::FileDialogAction;
using shell::FileDialogPaths;
using shell::FileDialogPlan;

// Built from the error key instead of spelled out, so the expectations follow whatever wording
// that key yields. An unknown mode, a throwing dialog and a shell error are all compared with this
// one text.
const std::string picker_failed = support::make_agent_error("agent.file.pickerFailed").text();

// A fake shell whose dialogs answer `paths` and remember what they were asked to show.
struct Dialogs {
  // The answerer keeps `this`, so a Dialogs has to stay where it was built. The mutex member
  // already rules out copying and moving it.
  Dialogs() {
    fake.set_file_dialog_answerer([this](const FileDialogPlan& plan) -> shell::ShellResult<FileDialogPaths> {
      // A Linux thread name takes at most 15 characters and a terminator, and glibc refuses a
      // buffer shorter than 16.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      // Taken because the answerer runs on the dialog's thread. The tests read both vectors
      // without the lock, but after the call that showed the dialog has returned.
      std::lock_guard lock(mutex);
      // Recorded before `fail` and `crash` are looked at, so a failing dialog leaves its plan too.
      // Both vectors grow together: index i in each is the same dialog.
      plans.push_back(plan);
      thread_names.emplace_back(name);
      // Checked before `crash`, so with both flags set the shell error wins and nothing is thrown.
      if (fail) return std::unexpected(shell::ShellError{"no display"});
      if (crash) throw std::runtime_error("dialog code failed");
      return paths;
    });
  }
  // The label "Files" and the owner "runtime-vx-1" are fixed here, and the tests compare plans
  // with them. Repeated runs on one Dialogs append, so the second run's plan is plans[1].
  DialogResult run(std::string_view mode, std::vector<std::string> extensions = {}, bool multiple = false,
                   std::string default_path = "") {
    return run_native_dialog(fake, mode, std::move(extensions), "Files", multiple, std::move(default_path),
                             std::string("runtime-vx-1"));
  }

  // Declared first and so destroyed last. No dialog may still be running when a Dialogs goes out
  // of scope, because the answerer writes to members that are gone before the fake is.
  shell::FakeShell fake{generate_app_context(), {}};
  std::mutex mutex;
  std::vector<FileDialogPlan> plans;
  std::vector<std::string> thread_names;
  // Left empty, it stands for a dialog closed without choosing. Each answer is a copy, so the same
  // paths serve later runs until a test changes them.
  FileDialogPaths paths;
  bool fail = false;
  bool crash = false;
};

// The form is stated apart from the number of paths: one file from a multiple choice is expected
// as `several` with one entry, not as `one`.
DialogSelection one(std::string path) { return {DialogSelection::Form::one, {std::move(path)}}; }
DialogSelection several(std::vector<std::string> paths) { return {DialogSelection::Form::several, std::move(paths)}; }

TEST(NativeDialogs, EachModeShowsItsActionOnADialogThreadOwnedByTheCaller) {
  struct Case {
    std::string_view mode;
    bool multiple;
    FileDialogPaths chosen;
    FileDialogAction action;
    bool plan_multiple;
    DialogSelection expected;
  };
  // `multiple` reaches the plan for "open-file" alone; the directory and save rows pass true and
  // still expect false. Empty paths are dropped from the choice, so {"/srv/a.txt", "",
  // "/srv/b.txt"} leaves two, and {""} leaves the empty selection, not a `several` without paths.
  const std::vector<Case> cases{
      {"directory", true, {"/srv/a"}, FileDialogAction::select_folder, false, one("/srv/a")},
      {"open-file", false, {"/srv/a.txt"}, FileDialogAction::open, false, one("/srv/a.txt")},
      {"open-file", true, {"/srv/a.txt"}, FileDialogAction::open, true, several({"/srv/a.txt"})},
      {"open-file", true, {"/srv/a.txt", "", "/srv/b.txt"}, FileDialogAction::open, true,
       several({"/srv/a.txt", "/srv/b.txt"})},
      {"save-file", true, {"/srv/out.txt"}, FileDialogAction::save, false, one("/srv/out.txt")},
      // Closed without choosing, or nothing usable came back.
      {"open-file", true, {}, FileDialogAction::open, true, DialogSelection{}},
      {"open-file", true, {""}, FileDialogAction::open, true, DialogSelection{}},
      {"directory", false, {}, FileDialogAction::select_folder, false, DialogSelection{}},
  };
  for (const Case& c : cases) {
    Dialogs d;
    d.paths = c.chosen;
    support::DiagnosticCapture log;
    // An extension is passed in each case, so a missing filter can come from the mode and not from
    // an empty list.
    auto result = d.run(c.mode, {"txt"}, c.multiple);
    ASSERT_TRUE(result) << c.mode;
    EXPECT_EQ(*result, c.expected) << c.mode;
    // Has to stop the test, as the lines below index the first plan.
    ASSERT_EQ(d.plans.size(), 1u);
    EXPECT_EQ(d.plans[0].action, c.action) << c.mode;
    EXPECT_EQ(d.plans[0].multiple, c.plan_multiple) << c.mode;
    EXPECT_EQ(d.plans[0].owner, "runtime-vx-1");
    EXPECT_EQ(d.plans[0].confirm_overwrite, c.mode == "save-file");
    // A folder dialog never gets a filter.
    EXPECT_EQ(d.plans[0].filter.has_value(), c.mode != "directory") << c.mode;
    // These are exactly the 15 characters a thread name can hold, so a longer name cut to that
    // limit compares equal.
    EXPECT_EQ(d.thread_names[0], "vandrelix-file-");
    EXPECT_EQ(log.text(), "") << c.mode;
  }
}

TEST(NativeDialogs, FailuresAnswerThePickerFailure) {
  // Modes are matched exactly: a capital, a trailing blank or an underscore for the hyphen makes
  // one unknown. Such a mode is refused before a dialog is shown and, unlike the two failures
  // below, without a log line.
  for (std::string_view mode : {"Directory", "directory ", "", "open_file"}) {
    Dialogs d;
    support::DiagnosticCapture log;
    EXPECT_EQ(d.run(mode), std::unexpected(picker_failed)) << mode;
    EXPECT_TRUE(d.plans.empty()) << "no dialog for " << mode;
    EXPECT_EQ(log.text(), "");
  }
  {
    Dialogs d;
    d.crash = true;
    support::DiagnosticCapture log;
    // The exception leaves the answerer on the dialog's thread and must come back as an ordinary
    // answer. Its own text appears neither in the answer nor in the log.
    EXPECT_EQ(d.run("open-file"), std::unexpected(picker_failed));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"The file dialog thread panicked"});
  }
  {
    Dialogs d;
    d.fail = true;
    support::DiagnosticCapture log;
    // The shell's reason, "no display", goes to the log, while the caller gets the general text.
    EXPECT_EQ(d.run("save-file"), std::unexpected(picker_failed));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Unable to open the system file dialog: no display"});
  }
}

TEST(NativeDialogs, FilterPatternsMatchEveryLetterCase) {
  // Each letter becomes a bracket pair of its lower and upper case, so "TXT" and "txt" give the
  // same pattern. Digits, '-' and '_' are copied as they are.
  EXPECT_EQ(dialog_filter_patterns({"wpatch", "tar-gz_1", "TXT"}),
            (std::vector<std::string>{"*.[wW][pP][aA][tT][cC][hH]", "*.[tT][aA][rR]-[gG][zZ]_1", "*.[tT][xX][tT]"}));
  // Glob characters stand for themselves.
  EXPECT_EQ(dialog_filter_patterns({"a*?"}), std::vector<std::string>{"*.[aA][*][?]"});
  Dialogs d;
  ASSERT_TRUE(d.run("save-file", {"txt", "log"}));
  ASSERT_TRUE(d.plans[0].filter);
  EXPECT_EQ(d.plans[0].filter->name, "Files");
  EXPECT_EQ(d.plans[0].filter->patterns, (std::vector<std::string>{"*.[tT][xX][tT]", "*.[lL][oO][gG]"}));
  // No extensions, no filter.
  ASSERT_TRUE(d.run("open-file"));
  // Index 1, because the same Dialogs recorded the save dialog above first.
  EXPECT_FALSE(d.plans[1].filter);
}

TEST(NativeDialogs, StartPlaces) {
  testing::TempDir dir;
  auto folder = dir.path() / "Data";
  // The folder and the file in it must really exist, because the expected start place depends on
  // what is on disk. "new.txt" and "missing" are deliberately not created.
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "report.txt") << "x";
  const std::string data = folder.string();
  struct Case {
    std::string default_path;
    std::string_view mode;
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> proposed_name;
  };
  // A path that is an existing folder is itself the start place and proposes no name. Otherwise
  // its parent is, if it exists, and the last part is proposed for a save alone. The row with an
  // explicit length of 4 keeps a NUL inside the string; such a path gives neither folder nor name.
  const std::vector<Case> cases{
      {data + "/report.txt", "save-file", folder, "report.txt"},
      {data + "/new.txt", "save-file", folder, "new.txt"},
      {data + "/report.txt", "open-file", folder, std::nullopt},
      {data, "save-file", folder, std::nullopt},
      {data + "/", "directory", folder, std::nullopt},
      // A missing folder sets none; a save still proposes the name.
      {data + "/missing/out.txt", "save-file", std::nullopt, "out.txt"},
      {data + "/missing/out.txt", "open-file", std::nullopt, std::nullopt},
      // A relative path never names a start folder.
      {"Data/out.txt", "save-file", std::nullopt, "out.txt"},
      {"Data", "directory", std::nullopt, std::nullopt},
      {"", "save-file", std::nullopt, std::nullopt},
      {data + std::string("/a\0b", 4), "save-file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Dialogs d;
    ASSERT_TRUE(d.run(c.mode, {}, false, c.default_path));
    // For the row ending in "/" the slash must be gone from the plan, since std::filesystem::path
    // holds "Data/" and "Data" to be unequal.
    EXPECT_EQ(d.plans[0].start_folder, c.start_folder) << c.default_path << " " << c.mode;
    EXPECT_EQ(d.plans[0].proposed_name, c.proposed_name) << c.default_path << " " << c.mode;
  }
}

TEST(NativeDialogs, TheTasksAskForTheirDialogs) {
  Dialogs d;
  d.paths = {"/srv/patch.wpatch"};
  ASSERT_TRUE(pick_folder_task(d.fake, "/srv", std::string("main")));
  ASSERT_EQ(d.plans.size(), 1u);
  EXPECT_EQ(d.plans[0].action, FileDialogAction::select_folder);
  EXPECT_EQ(d.plans[0].start_folder, std::filesystem::path("/srv"));
  // It waits for the shell's answer, so it runs off the shell's thread, as on the blocking pool.
  auto pick_patch = [&] { return std::async(std::launch::async, [&] { return pick_patch_file_task(d.fake); }).get(); };
  using PatchPick = support::TextResult<std::optional<std::string>>;
  // The outer result tells success from an error text, the inner optional a chosen file from none.
  EXPECT_EQ(pick_patch(), PatchPick(std::optional<std::string>("/srv/patch.wpatch")));
  ASSERT_EQ(d.plans.size(), 2u);
  EXPECT_EQ(d.plans[1].action, FileDialogAction::open);
  EXPECT_EQ(d.plans[1].filter->name, "Vandrelix");
  EXPECT_EQ(d.plans[1].filter->patterns, std::vector<std::string>{"*.[wW][pP][aA][tT][cC][hH]"});
  // This task is given no window to belong to, so its plan carries no owner.
  EXPECT_FALSE(d.plans[1].owner);
  d.paths.clear();
  // Closing the dialog is a success holding an empty optional, not the picker failure.
  EXPECT_EQ(pick_patch(), PatchPick(std::optional<std::string>()));
}

TEST(DialogCleaning, Extensions) {
  std::vector<std::string> seventeen;
  // All seventeen names are valid and distinct, so the limit of sixteen alone removes the last,
  // "e16".
  for (int i = 0; i < 17; ++i) seventeen.push_back("e" + std::to_string(i));
  std::vector<std::string> first_sixteen(seventeen.begin(), seventeen.begin() + 16);
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> expected;
  };
  // In the first row trimming, dropping leading dots and lowering the case turn all three entries
  // into "txt", which is kept once. Inner dots or blanks, '/', '*' and letters outside ASCII drop
  // an entry whole. A length of 32 is kept, 33 is dropped.
  const std::vector<Case> cases{
      {{" .TXT", "txt", "..Txt "}, {"txt"}},
      {{"a b", "tar.gz", "...", "", " "}, {}},
      {{"Tar_GZ-2", "7z"}, {"tar_gz-2", "7z"}},
      {{std::string(32, 'a'), std::string(33, 'b')}, {std::string(32, 'a')}},
      {{"caf\u00e9", "\u00c9", "a/b", "a*"}, {}},
      {seventeen, first_sixteen},
      // Dropped entries do not count towards the sixteen.
      {[&] {
         // "e0" comes twice here: "bad one" is refused, the second "e0" is a duplicate, and e1 to
         // e15 then fill the sixteen places.
         std::vector<std::string> list{"bad one", "e0"};
         list.insert(list.end(), seventeen.begin(), seventeen.end());
         return list;
       }(),
       first_sixteen},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_dialog_extensions(c.given), c.expected) << c.given.size();
}

TEST(DialogCleaning, FilterLabels) {
  // In UTF-8 this is 52 bytes. The cut to 48 counts characters and keeps the two-byte é whole,
  // where a cut at 48 bytes would split it.
  const std::string forty_nine_scalars = std::string(47, 'a') + "\u00e9\u4e2d";  // 49 characters
  struct Case {
    std::string given;
    std::string expected;
  };
  // Control characters are removed, blanks at both ends are trimmed, and a label with nothing left
  // becomes "Vandrelix". The literal "Ex\x01\x1f" "cel" is written in two pieces because a hex
  // escape would otherwise take in the letters "ce".
  const std::vector<Case> cases{
      {"Spreadsheets", "Spreadsheets"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {forty_nine_scalars, std::string(47, 'a') + "\u00e9"},
      {"  \t\n\x01\x7f \u0085 ", "Vandrelix"},
      {"", "Vandrelix"},
      {"Ex\x01\x1f" "cel\u0080 files", "Excel files"},
      // Trimmed after the cut: the blanks that survive it go too.
      {std::string(47, 'y') + " z", std::string(47, 'y')},
      {"  Docs  ", "Docs"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_filter_label(c.given), c.expected) << c.given;
}

}  // namespace
}  // namespace vandrelix::desktop
