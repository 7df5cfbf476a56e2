/*
 * Exercises how an instance's files folder is chosen, taken over from its runtime and opened. The
 * fixture registers one instance with a real manager and puts a scripted runtime on its port. A
 * test sets the phase, calls the function and then looks at the registry in memory, the registry
 * on disk or the requests the runtime received. Hooks replace the write check and the folder
 * opener where a failure has to be forced. The last two tests cover the path helpers on their own.
 */
#include "manager/files_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/scripted_runtime.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::manager {
namespace {

namespace fs = std::filesystem;
using support::Json;
using testing::ScriptedRuntime;

class FilesFolder : public ::testing::Test {
 protected:
  FilesFolder() {
    fs::create_directories(data_dir());
    RuntimeInstanceRegistration r;
    r.instance_id = "VX-1";
    r.display_name = "Một";
    r.port = runtime_.port();
    r.data_dir = instances::instance_data_dir(data_dir(), "VX-1");
    r.cache_dir = instances::instance_cache_dir(data_dir(), "VX-1");
    // This is the instance's default folder. Choosing it again later counts as having no
    // selection, and the tests rely on that to clear one.
    r.files_dir = temp_ / "Downloads/VX-1";
    r.selected_files_dir_synced = true;
    RuntimeInstanceRegistry registry{"VX-1", {r}};
    // The port range holds only the scripted runtime's port, so a request meant for VX-1 arrives
    // at that server.
    manager_ = std::make_shared<RuntimeInstanceManager>(data_dir(), data_dir() / "runtime", token(), registry,
                                                        support::Environment{}, PortRange{r.port, r.port});
    network_ = network::create_network_manager(data_dir(), data_dir() / "runtime", token(),
                                               {.protection_key_file = temp_ / "key"})
                   .value();
    runtime_.answer(200, R"({"ok":true})");
  }

  static std::string token() { return std::string(48, 't'); }
  fs::path data_dir() const { return temp_ / "data"; }
  // Sets the phase directly, without starting a process. That is enough for the code under test to
  // treat the instance as starting or running.
  void set_phase(InstancePhase phase) {
    auto registration = manager_->registry().find_registration("VX-1").value();
    manager_->get_or_create_runtime(registration).value()->phase.set(phase);
  }
  // Reads the registry the manager holds in memory, while saved() loads it again from the data
  // folder and so shows what was written to disk.
  RuntimeInstanceRegistration stored() const { return manager_->registry().find_registration("VX-1").value(); }
  RuntimeInstanceRegistration saved() const {
    return instances::load_registry(data_dir(), manager_->ports()).value().instances.at(0);
  }

  support::TextResult<RuntimeInstanceView> change(const std::string& chosen, FilesFolderHooks hooks = default_files_folder_hooks()) {
    return change_files_dir(*manager_, *network_, "VX-1", chosen, hooks);
  }

  // Members are destroyed in reverse order, so both managers are gone before the scripted runtime
  // stops and the folder they work in is removed.
  testing::TempDir temp_;
  ScriptedRuntime runtime_;
  std::shared_ptr<RuntimeInstanceManager> manager_;
  std::unique_ptr<network::NetworkManager> network_;
};

std::string error_key(const support::ErrorText& text) {
  // Skips the nine characters of "zarn-msg:" before parsing, with exceptions turned off. A text
  // without that prefix fails to parse and comes back whole, so a mismatch shows the real message.
  // A text shorter than nine characters would make substr throw.
  auto json = Json::parse(text.substr(9), nullptr, false);
  return json.is_object() ? json.value("key", "") : text;
}

TEST_F(FilesFolder, ChecksComeInOrder) {
  fs::create_directories(temp_ / "elsewhere");
  fs::create_symlink(data_dir(), temp_ / "link-to-data");
  std::ofstream(temp_ / "a-file") << "x";
  fs::create_directories(temp_ / "has-leftover");
  // The name carries this process's id, so it is the name the write check would use here. The
  // folder is refused because that file is already there.
  std::ofstream(temp_ / "has-leftover" / (".zarn-write-check-" + std::to_string(::getpid()))) << "";
  // The explicit length 8 in the NUL case keeps the byte after the zero. Without it the string
  // would end as "/tmp/a", a plain absolute path that would not test the rule.
  const struct {
    const char* name;
    std::string chosen;
    const char* key;
  } cases[] = {
      {"empty", "  ", "agent.instance.filesDirNotAbsolute"},
      {"NUL inside", std::string("/tmp/a\0b", 8), "agent.instance.filesDirNotAbsolute"},
      {"relative", "Downloads/x", "agent.instance.filesDirNotAbsolute"},
      {"the data folder", data_dir().native(), "agent.instance.filesDirInsideData"},
      {"below the data folder", (data_dir() / "VX-1/files").native(), "agent.instance.filesDirInsideData"},
      {"below it through a link", (temp_ / "link-to-data/new").native(), "agent.instance.filesDirInsideData"},
      // Nothing of it exists past the test folder, so only the folder made on the way shows where it lands.
      {"into it through a missing folder, .. and a link", (temp_ / "missing/../link-to-data/sub").native(),
       "agent.instance.filesDirInsideData"},
      {"a file", (temp_ / "a-file").native(), "agent.instance.filesDirNotFolder"},
      {"a leftover write-check file", (temp_ / "has-leftover").native(), "agent.operation.failed"},
  };
  for (const auto& c : cases) {
    support::DiagnosticCapture capture;
    auto result = change(c.chosen);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(error_key(result.error()), c.key) << c.name;
  }
  EXPECT_EQ(stored().selected_files_dir, std::nullopt) << "a refused choice stores nothing";
  EXPECT_TRUE(runtime_.bodies().empty());

  support::DiagnosticCapture capture;
  // Only the write check is replaced, so the folder passes the checks before it and the simulated
  // read-only disk decides the answer.
  FilesFolderHooks read_only = default_files_folder_hooks();
  read_only.write_check = [](const fs::path&) -> std::expected<void, std::error_code> {
    return std::unexpected(support::errno_code(EROFS));
  };
  auto refused = change((temp_ / "elsewhere").native(), read_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_key(refused.error()), "agent.instance.filesDirNotWritable");
  EXPECT_TRUE(capture.text().starts_with("[Vandrelix] files folder " + (temp_ / "elsewhere").native() + " is not usable: "));

  // A link to nothing: the name is taken, yet no folder stands there to be made or used.
  fs::create_symlink(temp_ / "nowhere", temp_ / "dangling");
  // A trailing slash or dot makes the system follow the link instead of looking at the link
  // itself. All three forms must still give the same error, name the path without its ending and
  // leave the link's target unmade.
  for (const std::string form : {"", "/", "/."}) {
    support::DiagnosticCapture dangling_capture;
    auto dangling = change((temp_ / "dangling").native() + form);
    ASSERT_FALSE(dangling.has_value()) << form;
    EXPECT_EQ(error_key(dangling.error()), "agent.operation.failed") << form;
    EXPECT_EQ(dangling_capture.text(), "[Vandrelix] files folder " + (temp_ / "dangling").native() + " is not usable: " +
                                           support::describe_io_error(support::errno_code(EEXIST)) + "\n")
        << form;
    EXPECT_FALSE(fs::exists(temp_ / "nowhere")) << form;
  }

  // This path breaks none of the folder rules, so the phase is the one reason left for the
  // refusal. The folder made on the way stays behind.
  set_phase(InstancePhase::starting);
  auto busy = change((temp_ / "made/while/busy").native());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(error_key(busy.error()), "agent.instance.busy");
  EXPECT_TRUE(fs::is_directory(temp_ / "made/while/busy")) << "the checks run before the phase is asked";
}

TEST_F(FilesFolder, AStoppedInstanceStoresTheChoiceAndTheDefaultClearsIt) {
  // Outer blanks, the doubled slash, the dot part and the trailing slash all have to go: "
  // new//chosen/./ " ends up as new/chosen, both in the view and on disk.
  auto view = change(" " + (temp_ / "new//chosen/./").native() + " ");
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->files_dir, (temp_ / "new/chosen").native());
  EXPECT_TRUE(fs::is_directory(temp_ / "new/chosen"));
  EXPECT_EQ(saved().selected_files_dir, temp_ / "new/chosen");
  EXPECT_TRUE(saved().selected_files_dir_synced);
  EXPECT_TRUE(runtime_.bodies().empty()) << "a stopped runtime gets the folder at its next start";

  // The path equals the registered default, so the selection is removed instead of being stored as
  // a path of its own.
  auto back = change((temp_ / "Downloads/VX-1").native());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(saved().selected_files_dir, std::nullopt);
  EXPECT_EQ(back->files_dir, back->default_files_dir);
}

TEST_F(FilesFolder, ARunningRuntimeIsToldFirst) {
  set_phase(InstancePhase::running);
  // The flag is raised beforehand so that the check below proves an accepted change lowers it.
  manager_->set_files_dir_unavailable("VX-1", true);
  ASSERT_TRUE(change((temp_ / "chosen").native()).has_value());
  ASSERT_TRUE(change((temp_ / "Downloads/VX-1").native()).has_value());
  auto bodies = runtime_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Json::parse(bodies[0])["data"], (Json{{"directory", (temp_ / "chosen").native()}}));
  EXPECT_EQ(Json::parse(bodies[1])["data"], (Json{{"directory", ""}})) << "the default goes as the empty text";
  EXPECT_FALSE(manager_->is_files_dir_unavailable("VX-1"));

  // The HTTP status is a success and only the body says no. The runtime's own words come back
  // unchanged, and nothing is stored because the runtime is asked before the registry is written.
  runtime_.answer(200, R"({"ok":false,"error":"folder refused"})");
  auto refused = change((temp_ / "other").native());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "folder refused");
  EXPECT_EQ(stored().selected_files_dir, std::nullopt);
}

TEST_F(FilesFolder, AdoptsTheFolderTheRuntimeReports) {
  EXPECT_EQ(sync_files_dir_from_runtime(*manager_, "VX-1", *network_).value().files_dir,
            (temp_ / "Downloads/VX-1").native());
  EXPECT_TRUE(runtime_.bodies().empty()) << "a runtime that is not running is not asked";

  set_phase(InstancePhase::running);
  // A configured folder wins over the runtime's own one, even when it is blank. The unavailable
  // flag counts only as a JSON true and only beside a selection, so the number 1 and a flag on the
  // default folder both give false.
  const struct {
    const char* name;
    std::string data;
    std::optional<fs::path> selected;
    bool unavailable;
  } cases[] = {
      {"configured and unavailable", R"({"configuredDirectory":" /srv/files ","configuredDirectoryUnavailable":true})",
       "/srv/files", true},
      {"configured, flag not a bool", R"({"configuredDirectory":"/srv/files","configuredDirectoryUnavailable":1})",
       "/srv/files", false},
      {"configured, no flag", R"({"configuredDirectory":"/srv/files"})", "/srv/files", false},
      {"blank configured leaves no selection", R"({"configuredDirectory":" ","runtimeFilesDirectory":"/srv/other"})",
       std::nullopt, false},
      {"the runtime's own folder", R"({"runtimeFilesDirectory":"/srv/other"})", "/srv/other", false},
      {"the default is no selection", R"({"configuredDirectory":")" + (temp_ / "Downloads/VX-1").native() +
                                          R"(","configuredDirectoryUnavailable":true})",
       std::nullopt, false},
      {"nothing reported", "{}", std::nullopt, false},
  };
  // The cases share one manager, so each starts from the selection the last one left. The blank
  // case follows "/srv/files" and therefore shows that a sync can also clear a selection.
  for (const auto& c : cases) {
    runtime_.answer(200, R"({"ok":true,"data":)" + c.data + "}");
    auto view = sync_files_dir_from_runtime(*manager_, "VX-1", *network_);
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(stored().selected_files_dir, c.selected) << c.name;
    EXPECT_EQ(view->files_dir_unavailable, c.unavailable) << c.name;
  }
  EXPECT_EQ(Json::parse(runtime_.bodies().back())["action"], "getRuntimeDirectoryInfo");

  // A relative path cannot be used as a files folder, so the sync fails with a diagnostic instead
  // of storing it.
  runtime_.answer(200, R"({"ok":true,"data":{"runtimeFilesDirectory":"relative/files"}})");
  support::DiagnosticCapture capture;
  auto refused = sync_files_dir_from_runtime(*manager_, "VX-1", *network_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_key(refused.error()), "agent.operation.failed");
  EXPECT_EQ(capture.text(), "[Vandrelix] Runtime returned no usable files folder for VX-1\n");
}

TEST_F(FilesFolder, OpeningRecreatesAMissingFolder) {
  std::vector<fs::path> opened;
  FilesFolderHooks hooks = default_files_folder_hooks();
  // Records the path instead of opening a window, so the test sees which folder would have been
  // shown.
  hooks.open_folder = [&](const fs::path& p) -> std::expected<void, std::error_code> {
    opened.push_back(p);
    return {};
  };
  ASSERT_TRUE(open_files_dir(*manager_, "VX-1", hooks).has_value());
  EXPECT_EQ(opened, std::vector<fs::path>{temp_ / "Downloads/VX-1"});
  EXPECT_TRUE(fs::is_directory(temp_ / "Downloads/VX-1"));
  // An id that is not registered has no folder to open, which gives a different key from a folder
  // that fails to open.
  EXPECT_EQ(open_files_dir(*manager_, "VX-9", hooks).error().key(), "agent.instance.filesDirMissing");

  hooks.open_folder = [](const fs::path&) -> std::expected<void, std::error_code> {
    return std::unexpected(support::errno_code(ENOENT));
  };
  support::DiagnosticCapture capture;
  EXPECT_EQ(open_files_dir(*manager_, "VX-1", hooks).error().key(), "agent.instance.filesDirUnavailable");
  EXPECT_TRUE(capture.text().starts_with("Unable to open " + (temp_ / "Downloads/VX-1").native() + ": "));
}

// Empty and "." parts are ignored, but ".." is kept as a part: when b is a link, /a/b/../c need
// not be /a/c. Letter case counts too.
TEST(SameFolder, PartsCompareExactly) {
  EXPECT_TRUE(same_folder("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_folder("/a/b/../c", "/a/c"));
  EXPECT_FALSE(same_folder("/a/B", "/a/b"));
}

TEST(ResolveExistingPrefix, ResolvesTheExistingPartAndKeepsTheRest) {
  testing::TempDir temp;
  fs::create_directories(temp / "real");
  fs::create_symlink(temp / "real", temp / "link");
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // canonical form.
  auto base = fs::canonical(temp.path());
  EXPECT_EQ(resolve_existing_prefix(temp / "link/missing/deeper"), base / "real/missing/deeper");
  EXPECT_EQ(resolve_existing_prefix(temp / "link"), base / "real");
}

}  // namespace
}  // namespace vandrelix::manager
