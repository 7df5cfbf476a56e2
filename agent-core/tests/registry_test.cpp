/*
 * Checks how an instance registry is read from, checked against and saved to
 * runtime-instances.json in a data folder, and how one registry is shared in memory. Most tests
 * use a temporary folder as the data folder: they write raw JSON there, load it, and compare
 * either the parsed registry or the error key. The save tests go the other way and compare the
 * exact text on disk or load it again. Where logging matters, a DiagnosticCapture is opened before
 * the call under test, so that its lines can be counted and matched.
 */
#include "instances/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::instances {
namespace {

using support::DiagnosticCapture;

// GoogleTest builds a new fixture object for each test, so a file written by one test is not seen
// by the next. Within one test the folder is shared, and a second write or save acts on the same
// file.
class RegistryFile : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // following load reads the file. Opening it truncates, which lets loops call this again and
  // again; binary mode keeps the bytes as given.
  void write(const std::string& text) { std::ofstream(temp_ / "runtime-instances.json", std::ios::binary) << text; }

  // One registration whose folders match the data folder; `extra` adds members at its end.
  std::string registration(const std::string& id, int port, const std::string& extra = "") const {
    // Loading accepts a registration only if its folder is the data folder plus its id, so for
    // VX-1 this gives <temp>/VX-1 and <temp>/VX-1/cache. The path goes into the JSON unescaped and
    // must therefore hold no quotes or backslashes.
    auto dir = (temp_ / id).native();
    // `extra` follows the closing quote of files_dir directly, so it has to bring its own leading
    // comma, as in ,"desired_running":true.
    return "{\"instance_id\":\"" + id + "\",\"display_name\":\"Tài khoản\",\"port\":" + std::to_string(port) +
           ",\"data_dir\":\"" + dir + "\",\"cache_dir\":\"" + dir + "/cache\",\"files_dir\":\"/home/u/Files/" + id +
           "\"" + extra + "}";
  }

  // Turns success and failure into one string, so that accepted and refused rows can share a
  // table. The error is read only when there is no value.
  std::string key_of_load() {
    auto loaded = load_registry(temp_.path());
    return loaded ? "ok" : loaded.error().key();
  }

  testing::TempDir temp_;
};

// A missing file is a success, not an error, and a load must not create the file as a side effect.
TEST_F(RegistryFile, MissingFileIsAnEmptyRegistryAndNothingIsWritten) {
  auto loaded = load_registry(temp_.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, RuntimeInstanceRegistry{});
  EXPECT_FALSE(std::filesystem::exists(temp_ / "runtime-instances.json"));
}

// A folder in the file's place loads like a missing file. Saving over such a folder fails instead,
// as AFailedRenameKeepsTheOldFileWhole shows.
TEST_F(RegistryFile, AFolderAtTheFileNameIsAnEmptyRegistryAndStaysAsItIs) {
  std::filesystem::create_directory(temp_ / "runtime-instances.json");
  auto loaded = load_registry(temp_.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, RuntimeInstanceRegistry{});
  EXPECT_TRUE(std::filesystem::is_directory(temp_ / "runtime-instances.json"));
}

// Unknown members are skipped both at the top level ("future") and inside a registration ("note",
// with nested values), so they do not make the document unreadable.
TEST_F(RegistryFile, DefaultsAndUnknownMembers) {
  write("{\"future\":1,\"instances\":[" + registration("VX-1", 63181, ",\"note\":{\"x\":[1]}") + "]}");
  auto loaded = load_registry(temp_.path());
  ASSERT_TRUE(loaded.has_value());
  // Must stop the test on a wrong count, because the next line indexes the first element without a
  // check.
  ASSERT_EQ(loaded->instances.size(), 1u);
  const auto& r = loaded->instances[0];
  EXPECT_EQ(loaded->active_instance_id, std::nullopt);
  EXPECT_EQ(r.display_name, "Tài khoản");
  EXPECT_FALSE(r.desired_running);
  EXPECT_EQ(r.selected_files_dir, std::nullopt);
  EXPECT_FALSE(r.selected_files_dir_synced);

  // The second write replaces the first document, so this load has to show the new content.
  write(R"({"instances": []})");
  EXPECT_EQ(load_registry(temp_.path()).value(), RuntimeInstanceRegistry{});
}

// Each refused row breaks a rule that the accepted rows keep. Ports 63181 and 63999 are the
// inclusive ends of the range, so 63180 and 64000 fail. 70000 does not fit in 16 bits and would
// wrap to 4464 if it were narrowed before the check. Ids need ASCII digits after "VX-", and
// leading zeros are allowed. One bad registration refuses the whole file.
TEST_F(RegistryFile, LoadChecksEveryRegistration) {
  // Needed by the rows that spell out their own JSON, since registration() can only build matching
  // folders.
  auto dir = temp_.path().native();
  // Folders are compared by meaning, not by text: "//VX-1/" and "/VX-1/./cache" still match. Case
  // counts, though, so "/vx-1" does not belong to VX-1. The files folder may lie anywhere but must
  // be absolute.
  const struct {
    const char* name;
    std::string instances;
    const char* key;
  } cases[] = {
      {"VX-007 accepted", registration("VX-007", 63181), "ok"},
      {"lowest and highest port", registration("VX-1", 63181) + "," + registration("VX-2", 63999), "ok"},
      {"nothing after the hyphen", registration("VX-", 63181), "agent.instance.registryBroken"},
      {"letter in the number", registration("VX-1a", 63181), "agent.instance.registryBroken"},
      {"lower-case prefix", registration("vx-1", 63181), "agent.instance.registryBroken"},
      {"Arabic-Indic digit", registration("VX-\u0661", 63181), "agent.instance.registryBroken"},
      {"same id twice", registration("VX-1", 63181) + "," + registration("VX-1", 63182),
       "agent.instance.registryBroken"},
      {"port below the range", registration("VX-1", 63180), "agent.instance.registryBroken"},
      {"port above the range", registration("VX-1", 64000), "agent.instance.registryBroken"},
      {"port past 16 bits", registration("VX-1", 70000), "agent.instance.registryBroken"},
      {"same port twice", registration("VX-1", 63181) + "," + registration("VX-2", 63181),
       "agent.instance.registryBroken"},
      {"data folder of another id",
       R"({"instance_id":"VX-1","display_name":"a","port":63181,"data_dir":")" + dir +
           R"(/VX-2","cache_dir":")" + dir + R"(/VX-2/cache","files_dir":"/f"})",
       "agent.instance.registryBroken"},
      {"data folder with doubled and trailing slashes",
       R"({"instance_id":"VX-1","display_name":"a","port":63181,"data_dir":")" + dir +
           R"(//VX-1/","cache_dir":")" + dir + R"(/VX-1/./cache","files_dir":"/f"})",
       "ok"},
      {"folder name in another case",
       R"({"instance_id":"VX-1","display_name":"a","port":63181,"data_dir":")" + dir +
           R"(/vx-1","cache_dir":")" + dir + R"(/vx-1/cache","files_dir":"/f"})",
       "agent.instance.registryBroken"},
      {"relative files folder",
       R"({"instance_id":"VX-1","display_name":"a","port":63181,"data_dir":")" + dir + R"(/VX-1","cache_dir":")" +
           dir + R"(/VX-1/cache","files_dir":"Files"})",
       "agent.instance.registryBroken"},
      {"required member missing", R"({"instance_id":"VX-1","display_name":"a","port":63181})",
       "agent.instance.registryBroken"},
      {"port as text", R"({"instance_id":"VX-1","display_name":"a","port":"63181"})", "agent.instance.registryBroken"},
      {"wrong bool type", registration("VX-1", 63181, ",\"desired_running\":1"), "agent.instance.registryBroken"},
      {"duplicate member", registration("VX-1", 63181, ",\"desired_running\":true,\"desired_running\":false"),
       "agent.instance.registryBroken"},
  };
  // Every row overwrites the file of the row before. Only the key is compared here; the logged
  // line is checked in the next test.
  for (const auto& c : cases) {
    write("{\"instances\":[" + c.instances + "]}");
    DiagnosticCapture capture;
    EXPECT_EQ(key_of_load(), c.key) << c.name;
  }
}

// Valid JSON of the wrong shape gets the same key as text that is no JSON at all. An empty file is
// refused too, unlike a missing one, and a byte-order mark is enough to refuse a document that
// would otherwise load.
TEST_F(RegistryFile, UnreadableDocumentsAreLoggedAndRefused) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"instances\":[]}"},
      {"trailing text", "{\"instances\":[]} x"},
      {"not an object", "[]"},
      {"instances not an array", R"({"instances":{}})"},
      {"active id a number", R"({"active_instance_id":1,"instances":[]})"},
      {"not JSON", "runtime"},
  };
  for (const auto& c : cases) {
    write(c.text);
    // Opened inside the loop so that the count of one below belongs to this row alone.
    DiagnosticCapture capture;
    EXPECT_EQ(key_of_load(), "agent.instance.registryBroken") << c.name;
    ASSERT_EQ(capture.lines().size(), 1u) << c.name;
    EXPECT_TRUE(capture.lines()[0].starts_with("[Vandrelix] instance registry is unreadable: ")) << c.name;
  }
}

// A relative selected folder is dropped while its registration stays, whereas a relative files_dir
// refuses the whole file. The synced flag is read independently: VX-1 keeps true although its
// folder is gone. An explicit null counts as absent.
TEST_F(RegistryFile, SelectedFolderIsDroppedWhenRelativeAndKeptWhenAbsolute) {
  write("{\"active_instance_id\":\"VX-2\",\"instances\":[" +
        registration("VX-1", 63181, ",\"selected_files_dir\":\"rel/dir\",\"selected_files_dir_synced\":true") + "," +
        registration("VX-2", 63182, ",\"selected_files_dir\":\"/abs/dir\"") + "," +
        registration("VX-3", 63183, ",\"selected_files_dir\":null") + "]}");
  auto loaded = load_registry(temp_.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->active_instance_id, "VX-2");
  EXPECT_EQ(loaded->instances[0].selected_files_dir, std::nullopt);
  EXPECT_TRUE(loaded->instances[0].selected_files_dir_synced);
  EXPECT_EQ(loaded->instances[1].selected_files_dir, std::filesystem::path("/abs/dir"));
  EXPECT_EQ(loaded->instances[2].selected_files_dir, std::nullopt);
}

// The link's target is a relative name, resolved from the link's own folder, so it points at
// itself. The key differs from registryBroken because the content was never reached; an empty
// result would hide registrations that may exist.
TEST_F(RegistryFile, AFileThatCannotBeLookedAtStopsTheLoadInsteadOfReadingAsEmpty) {
  // A link loop: stat fails with ELOOP, which is not "no such file".
  std::filesystem::create_symlink("runtime-instances.json", temp_ / "runtime-instances.json");
  DiagnosticCapture capture;
  EXPECT_EQ(key_of_load(), "agent.operation.failed");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("[Vandrelix] instance file operation failed: "));
}

// Fixes the text byte for byte: two-space indent, member order, non-ASCII names unescaped and no
// newline at the end. The two optional values differ when unset: active_instance_id is written as
// null, while selected_files_dir is left out.
TEST_F(RegistryFile, SaveWritesTheExactIndentedForm) {
  RuntimeInstanceRegistry registry;
  // The values are matched to fields by position, so reordering the struct's fields would change
  // what these lines mean. The folders lie outside the data folder, and the save still succeeds:
  // that match is checked on load, not here.
  registry.instances.push_back({"VX-1", "Một", 63181, "/d/VX-1", "/d/VX-1/cache", "/f/VX-1", true, std::nullopt, true});
  registry.instances.push_back({"VX-2", "二", 63182, "/d/VX-2", "/d/VX-2/cache", "/f/VX-2", false, "/sel", false});
  ASSERT_TRUE(save_registry(temp_.path(), registry).has_value());
  EXPECT_EQ(paths::read_whole_file(temp_ / "runtime-instances.json").value(),
            R"({
  "active_instance_id": null,
  "instances": [
    {
      "instance_id": "VX-1",
      "display_name": "Một",
      "port": 63181,
      "data_dir": "/d/VX-1",
      "cache_dir": "/d/VX-1/cache",
      "files_dir": "/f/VX-1",
      "desired_running": true,
      "selected_files_dir_synced": true
    },
    {
      "instance_id": "VX-2",
      "display_name": "二",
      "port": 63182,
      "data_dir": "/d/VX-2",
      "cache_dir": "/d/VX-2/cache",
      "files_dir": "/f/VX-2",
      "desired_running": false,
      "selected_files_dir": "/sel",
      "selected_files_dir_synced": false
    }
  ]
})");
  RuntimeInstanceRegistry empty;
  // The active id is written even though no registration carries it, and an empty list stays on
  // one line as [].
  empty.active_instance_id = "VX-9";
  ASSERT_TRUE(save_registry(temp_.path(), empty).has_value());
  EXPECT_EQ(paths::read_whole_file(temp_ / "runtime-instances.json").value(),
            "{\n  \"active_instance_id\": \"VX-9\",\n  \"instances\": []\n}");
}

// Unknown members have no place in the loaded registry, so saving it removes them from the file.
// The final load shows that the rest survives the round trip.
TEST_F(RegistryFile, SaveThenLoadKeepsEverythingButUnknownMembers) {
  write("{\"extra\":true,\"instances\":[" + registration("VX-4", 63190, ",\"desired_running\":true,\"x\":0") + "]}");
  auto loaded = load_registry(temp_.path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(save_registry(temp_.path(), *loaded).has_value());
  auto text = paths::read_whole_file(temp_ / "runtime-instances.json").value();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Searched with its quotes, because a bare x could also turn up in the temporary path.
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_EQ(load_registry(temp_.path()).value(), *loaded);
}

// Neither "new" nor "new/data" exists, so the save has to create the parent as well. The mask
// perms::all also covers the set-user-id, set-group-id and sticky bits, so any of them would fail
// the comparison.
TEST_F(RegistryFile, SaveCreatesTheDataFolderOwnerOnly) {
  auto data_dir = temp_ / "new/data";
  ASSERT_TRUE(save_registry(data_dir, {}).has_value());
  EXPECT_EQ(std::filesystem::status(data_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The byte 0xFF cannot occur in UTF-8, so the path has no JSON form. The first save leaves a good
// file behind; the load at the end finds it unchanged, which shows that the failed save did not
// replace it.
TEST_F(RegistryFile, APathThatIsNotUnicodeFailsTheSaveAndKeepsTheOldFile) {
  RuntimeInstanceRegistry registry;
  ASSERT_TRUE(save_registry(temp_.path(), registry).has_value());
  registry.instances.push_back({"VX-1", "a", 63181, "/d/VX-1", "/d/VX-1/cache", "/f/\xFF", false, std::nullopt, true});
  // Opened after the successful save, so the whole captured text must be the one line from the
  // failing call.
  DiagnosticCapture capture;
  auto saved = save_registry(temp_.path(), registry);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().key(), "agent.instance.registryBroken");
  EXPECT_EQ(capture.text(),
            "[Vandrelix] instance registry is unreadable: path contains invalid UTF-8 characters\n");
  EXPECT_EQ(load_registry(temp_.path()).value(), RuntimeInstanceRegistry{});
}

TEST_F(RegistryFile, AFailedRenameKeepsTheOldFileWhole) {
  // A folder where the file should be: the rename fails, nothing is deleted.
  std::filesystem::create_directories(temp_ / "runtime-instances.json" / "keep");
  DiagnosticCapture capture;
  // Beyond keeping the folder, a failed save must also clean up: the temporary file it writes
  // before the rename may not remain, as the last check requires.
  auto saved = save_registry(temp_.path(), {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().key(), "agent.operation.failed");
  EXPECT_TRUE(std::filesystem::exists(temp_ / "runtime-instances.json" / "keep"));
  EXPECT_FALSE(std::filesystem::exists(paths::atomic_temp_path(temp_ / "runtime-instances.json")));
}

// Missing permission and a read-only file system share the folder key, while other errors fall
// back to the general one. The log keeps the detail that the key loses: each line holds the
// number, such as "(os error 13)" for EACCES on Linux.
TEST(MapInstanceIoError, KindsDecideTheKey) {
  const struct {
    int errno_value;
    const char* key;
  } cases[] = {{EACCES, "agent.startup.folderInaccessible"},
               {EPERM, "agent.startup.folderInaccessible"},
               {EROFS, "agent.startup.folderInaccessible"},
               {ENOSPC, "agent.operation.failed"},
               {EIO, "agent.operation.failed"}};
  for (const auto& c : cases) {
    DiagnosticCapture capture;
    EXPECT_EQ(map_instance_io_error(support::errno_code(c.errno_value)).key(), c.key);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with("[Vandrelix] instance file operation failed: "));
    EXPECT_NE(capture.lines()[0].find("(os error " + std::to_string(c.errno_value) + ")"), std::string::npos);
  }
}

TEST_F(RegistryFile, SharedRegistryChangesOneRegistrationAndSaves) {
  RuntimeInstanceRegistry registry;
  // These folders must match the data folder, unlike in the exact-form test, because the saved
  // file is loaded again below and the load checks them.
  registry.instances.push_back({"VX-1", "a", 63181, temp_ / "VX-1", temp_ / "VX-1/cache", "/f", false, std::nullopt, true});
  SharedRegistry shared(temp_.path(), registry);
  // No file exists up to here; this call changes the copy in memory and writes the file, so both
  // are checked.
  ASSERT_TRUE(shared.set_desired_running("VX-1", true).has_value());
  EXPECT_TRUE(shared.find_registration("VX-1")->desired_running);
  EXPECT_TRUE(load_registry(temp_.path())->instances.at(0).desired_running);

  // Ids are matched with case, so "vx-1" does not find VX-1, and the error names the id as it was
  // asked for.
  auto missing = shared.set_desired_running("vx-1", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), support::instance_not_found("vx-1"));
  EXPECT_EQ(shared.find_registration("VX-2").error(), support::instance_not_found("VX-2"));
}

}  // namespace
}  // namespace vandrelix::instances
