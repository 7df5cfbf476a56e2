#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "paths/data_dir.hpp"
#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::paths {
namespace {

using support::Environment;

TEST(DataDir, ChosenFromTheVariableOrTheUserFolders) {
  const struct {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> expected;  // nullopt: refused
  } cases[] = {
      {"absolute variable used as it is", {{"ZA_RN_AGENT_DATA_DIR", "/srv/agent"}, {"HOME", "/home/u"}}, "/srv/agent"},
      {"relative variable", {{"ZA_RN_AGENT_DATA_DIR", "agent"}}, std::nullopt},
      {"empty variable", {{"ZA_RN_AGENT_DATA_DIR", ""}}, std::nullopt},
      {"XDG data folder", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.vandrelix.app"},
      {"home fallback", {{"HOME", "/home/u"}}, "/home/u/.local/share/com.vandrelix.app"},
      {"relative XDG value ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.vandrelix.app"},
  };
  for (const auto& c : cases) {
    auto dir = resolve_data_dir(Environment(c.vars));
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << c.name;
      EXPECT_EQ(dir->native(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(dir.has_value()) << c.name;
      EXPECT_EQ(dir.error().message, "ZA_RN_AGENT_DATA_DIR must be an absolute path");
    }
  }
}

TEST(DataDir, FolderVariables) {
  Environment env({{"ZA_RN_RUNTIME_ASSETS_DIR", "/opt/assets"}, {"ZA_RN_RUNTIME_DEFAULT_FILES_DIR", "files"}});
  EXPECT_EQ(dir_from_env(env, "ZA_RN_RUNTIME_ASSETS_DIR").value(), fs::path("/opt/assets"));
  EXPECT_EQ(dir_from_env(env, "UNSET_VARIABLE").value(), std::nullopt);
  auto refused = dir_from_env(env, "ZA_RN_RUNTIME_DEFAULT_FILES_DIR");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "ZA_RN_RUNTIME_DEFAULT_FILES_DIR must be an absolute path");
}

TEST(DataDir, DownloadsFolderFromUserDirs) {
  testing::TempDir temp;
  fs::create_directories(temp / "config");
  Environment env({{"HOME", temp.path().native()}, {"XDG_CONFIG_HOME", (temp / "config").native()}});
  EXPECT_EQ(downloads_dir(env), temp / "Downloads");
  std::ofstream(temp / "config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Tải xuống\"\n";
  EXPECT_EQ(downloads_dir(env), temp / "Tải xuống");
}

// "link/" and "link/." name what the link points at, so a kept path must name the entry itself.
TEST(PathForm, DropsTrailingSeparatorsAndDotPartsKeepingALoneRoot) {
  const struct {
    const char* written;
    const char* normal;
  } cases[] = {
      {"/data/VX-2/", "/data/VX-2"},   {"/data/VX-2/.", "/data/VX-2"}, {"/data/./VX-2//.//", "/data/VX-2"},
      {"/data/../VX-2", "/data/../VX-2"}, {"/", "/"},                {"//", "/"},
      {"/.", "/"},                     {"./data/", "./data"},          {"data/.", "data"},
      {".", "."},                      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.written).native(), c.normal) << c.written;
}

TEST(PathComparison, SameRootAndNamePartsByteForByte) {
  const struct {
    const char* a;
    const char* b;
    bool differ;
  } cases[] = {
      {"/data/VX-1", "/data//VX-1/", false},
      {"/data/./VX-1", "/data/VX-1", false},
      {"/data/VX-1", "/data/vx-1", true},
      {"/data/../data/VX-1", "/data/VX-1", true},
      {"data/VX-1", "/data/VX-1", true},
      {"./data", "data", true},
      {"./data", "./data/.", false},
      {"/", "//", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_differ(c.a, c.b), c.differ) << c.a << " vs " << c.b;
}

TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
  auto pid = std::to_string(::getpid());
  EXPECT_EQ(atomic_temp_path("/d/preferences.json"), fs::path("/d/preferences.tmp-" + pid));
  EXPECT_EQ(atomic_temp_path("/d/runtime-access-token"), fs::path("/d/runtime-access-token.tmp-" + pid));
  EXPECT_EQ(atomic_temp_path("/d/network/config.json"), fs::path("/d/network/config.tmp-" + pid));
  EXPECT_EQ(atomic_temp_path("/d/.hidden"), fs::path("/d/.hidden.tmp-" + pid));
}

TEST(AtomicWrite, ReplacesTheFileWhole) {
  testing::TempDir temp;
  auto target = temp / "preferences.json";
  ASSERT_TRUE(write_file_atomically(target, "old").has_value());
  ASSERT_TRUE(write_file_atomically(target, "new content").has_value());
  EXPECT_EQ(read_whole_file(target).value(), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator{}), 1);
}

// Another process may read a stored file at any moment: throughout many saves a reader opening
// the target must find it there every time, holding the old bytes or the new ones, never a part.
TEST(AtomicWrite, AReaderAlwaysFindsTheWholeOldFileOrTheWholeNewOne) {
  testing::TempDir temp;
  auto target = temp / "preferences.json";
  const std::string versions[] = {std::string(3000, 'a'), std::string(5000, 'b')};
  ASSERT_TRUE(write_file_atomically(target, versions[0]).has_value());

  std::atomic<bool> saving{true};
  std::atomic<int> reads{0};
  std::vector<std::string> faults;
  std::thread reader([&] {
    for (; saving; ++reads) {
      auto read = read_whole_file(target);
      if (faults.size() >= 5) continue;
      if (!read) {
        faults.push_back("no target: " + read.error().message());
      } else if (*read != versions[0] && *read != versions[1]) {
        faults.push_back("a part of " + std::to_string(read->size()) + " bytes");
      }
    }
  });
  // Saves go on until the reader has looked often enough while they ran.
  int save = 0;
  bool saved = true;
  while (saved && (++save <= 400 || reads < 400)) {
    saved = write_file_atomically(target, versions[save % 2]).has_value();
  }
  saving = false;
  reader.join();
  ASSERT_TRUE(saved);
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(read_whole_file(target).value(), versions[(save - 1) % 2]);
}

TEST(AtomicWrite, AFailedRenameLeavesTheOldTargetAndNoTemporaryFile) {
  testing::TempDir temp;
  // A folder in the target's place: the rename fails with EISDIR after the temporary file is written.
  auto target = temp / "config.json";
  fs::create_directories(target / "inside");
  std::ofstream(target / "inside" / "old") << "kept";
  auto written = write_file_atomically(target, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(read_whole_file(target / "inside" / "old").value(), "kept");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST(AtomicWrite, NeverWritesThroughALinkAtTheTemporaryName) {
  testing::TempDir temp;
  auto target = temp / "runtime-access-token";
  std::ofstream(temp / "elsewhere") << "untouched";
  fs::create_symlink(temp / "elsewhere", atomic_temp_path(target));
  ASSERT_TRUE(write_file_atomically(target, "secret", 0600).has_value());
  EXPECT_EQ(read_whole_file(temp / "elsewhere").value(), "untouched");
  EXPECT_EQ(read_whole_file(target).value(), "secret");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A process killed between writing and renaming leaves its temporary file; the next write of
// the same target clears those of processes that no longer run, and only those.
TEST(AtomicWrite, RemovesTemporaryFilesOfEndedProcesses) {
  testing::TempDir temp;
  auto target = temp / "preferences.json";
  // No process has the number pid_max.
  std::string ended = read_whole_file("/proc/sys/kernel/pid_max").value();
  ended.erase(ended.find_last_not_of("\n") + 1);
  std::string alive = std::to_string(::getppid());
  for (const std::string& name : {"preferences.tmp-" + ended, "preferences.tmp-" + alive, "other.tmp-" + ended,
                                  "preferences.tmp-" + ended + "x", std::string("preferences.tmp-")}) {
    std::ofstream(temp / name) << "left";
  }
  ASSERT_TRUE(write_file_atomically(target, "new").has_value());
  EXPECT_FALSE(fs::exists(temp / ("preferences.tmp-" + ended)));
  for (const std::string& kept : {"preferences.tmp-" + alive, "other.tmp-" + ended, "preferences.tmp-" + ended + "x",
                                  std::string("preferences.tmp-")}) {
    EXPECT_TRUE(fs::exists(temp / kept)) << kept;
  }
}

TEST(StoredFile, CreateFoldersMakesParentsWithTheMode) {
  testing::TempDir temp;
  auto dir = temp / "a/b/c";
  ASSERT_TRUE(create_folders(dir, 0700).has_value());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(create_folders(dir, 0700).has_value());
  std::ofstream(temp / "file") << "x";
  EXPECT_FALSE(create_folders(temp / "file" / "sub").has_value());

  // The name is taken, but by a link to nothing: no folder stands there.
  fs::create_symlink(temp / "missing", temp / "dangling");
  auto made = create_folders(temp / "dangling");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(temp / "missing"));
}

}  // namespace
}  // namespace vandrelix::paths
