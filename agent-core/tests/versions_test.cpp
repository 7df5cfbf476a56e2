/*
 * Checks how version strings are ordered, how platform keys map to package names, how an update
 * kind is read from JSON, and which entries pruning leaves in an update folder. The first groups
 * are plain calls with expected values. The pruning tests work on real files: a fixture gives each
 * test its own empty folder, the test fills it, calls prune_update_folder with the parent of the
 * `update` folder, and compares the names left. They create links and a fifo, so they need a POSIX
 * file system.
 */
#include "patch/versions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace vandrelix::patch;

TEST(VersionOrder, ComparesAsTheTableSays) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // Missing parts count as zero, so 1.0.0 and 1.0 are equal and neither is newer. Parts compare as
  // numbers: 1.10 beats 1.9 because 10 > 9. If either side fails to parse, the answer is false,
  // which is why 2 is not newer than an empty string.
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.0.0.1", "1.0.0", true},
      {"1.0.0", "1.0", false},
      {"1.0", "1.0.0", false},
      {"01.2", "1.2", false},
      {"1.2", "01.2", false},
      {"1.2.1", "01.2", true},
      {"V1.2.1", "1.2.0", true},
      {"vv1.2.1", "1.2.0", true},
      {" \t1.2.1\u3000 ", "1.2.0", true},  // Unicode white space trimmed
      {"1.2.1", "v1.2.0", true},
      {"+1.0.1", "1.0.0", true},
      {"1.+0.1", "1.0.0", true},
      {"-1", "0", false},
      {"1.-2", "1.0", false},
      {"1.+", "1.0", false},
      {"1. 2", "1.0", false},
      {"1.0.0-p3", "0.9", false},
      {"1.0.0-beta", "0.9", false},
      {"1..2", "0.9", false},
      {".1", "0.0", false},
      {"1.2.", "0.9", false},
      {"", "0", false},
      {"v", "0", false},
      {"   ", "0", false},
      {"2", "1.0.0-p3", false},  // unparsable never loses either
      {"2", "", false},
      {"18446744073709551615", "18446744073709551614", true},
      {"1.18446744073709551615", "1.0", true},
      {"18446744073709551616", "0", false},
      {"1", "18446744073709551616", false},
      {"1.00000000000000000000000000000000001", "1.0", true},  // long leading zeros are fine
  };
  for (const auto& c : cases) {
    // All rows share this one check, so the message carries the pair to show which row failed.
    EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(VersionOrder, ParsesParts) {
  // Parsing drops the spaces, the V and the leading zero but keeps the final 0, so treating 1.2
  // and 1.2.0 as equal is left to the comparison.
  EXPECT_EQ(parse_version_parts(" V01.2.0 "), (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(parse_version_parts("18446744073709551615"), (std::vector<std::uint64_t>{18446744073709551615u}));
  // One past the largest 64-bit value must be refused, since wrapping round would turn it into 0.
  EXPECT_EQ(parse_version_parts("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_version_parts("1.0.0-p3"), std::nullopt);
}

TEST(PlatformKey, ExtensionAndFileName) {
  EXPECT_EQ(platform_key(), "win32-x64");
  EXPECT_EQ(package_extension_for_platform("win32-x64"), "exe");
  // The dash belongs to the match: `win32-` is enough, `win32` alone is not, and case counts.
  EXPECT_EQ(package_extension_for_platform("win32-"), "exe");
  EXPECT_EQ(package_extension_for_platform("linux-arm64"), "tar.gz");
  EXPECT_EQ(package_extension_for_platform("darwin-x64"), "dmg");
  EXPECT_EQ(package_extension_for_platform("win32"), std::nullopt);
  EXPECT_EQ(package_extension_for_platform("Win32-x64"), std::nullopt);
  EXPECT_EQ(package_extension_for_platform("freebsd-x64"), std::nullopt);
  EXPECT_EQ(full_package_file_name("1.2.0", "win32-x64", "exe"), "Vandrelix-1.2.0-win32-x64.exe");
}

TEST(UpdateKindReading, AcceptsTheTwoNamesOnly) {
  using vandrelix::support::Json;
  EXPECT_EQ(read_update_kind(Json("patch")), UpdateKind::Patch);
  EXPECT_EQ(read_update_kind(Json("full")), UpdateKind::Full);
  // A kind may also come as an object with one key whose value is null; a number as the value, or
  // both keys together, is refused.
  EXPECT_EQ(read_update_kind(Json::parse(R"({"full":null})")), UpdateKind::Full);

  auto unknown = read_update_kind(Json("Full"));
  // ASSERT stops the test here, so error() is not read from a result that holds a kind.
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("`patch`"), std::string::npos);
  EXPECT_NE(unknown.error().message.find("`full`"), std::string::npos);
  EXPECT_FALSE(read_update_kind(Json::parse(R"({"patch":1})")));
  EXPECT_FALSE(read_update_kind(Json::parse(R"({"other":null})")));
  EXPECT_FALSE(read_update_kind(Json::parse(R"({"patch":null,"full":null})")));
  EXPECT_FALSE(read_update_kind(Json(1)));
}

class UpdateFolderPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folders; an id
    // can come round again, so leftovers are removed before the folder is made.
    root_ = fs::path(::testing::TempDir()) /
            ("prune_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the content is on disk before
  // pruning starts.
  static void write(const fs::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

  // Lists one level only, links under their own names. A set makes the comparison independent of
  // directory order.
  static std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_;
};

TEST_F(UpdateFolderPrune, KeepsOnlyNewerInstallersOfThisPlatform) {
  fs::path data = root_ / "data";
  fs::path update = data / "update";
  fs::create_directories(update);
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write(outside / "precious");

  write(update / "Vandrelix-1.0.1-win32-x64.exe");
  write(update / "Vandrelix-V2-win32-x64.exe");
  write(update / "Vandrelix-1.0.0-win32-x64.exe");                 // the running version
  write(update / "Vandrelix-0.9-win32-x64.exe");                   // older
  write(update / "Vandrelix-1.0.1-win32-x64.exe.partial");         // leftover download
  write(update / "Vandrelix--win32-x64.exe");                      // empty version
  write(update / "vandrelix-1.0.1-win32-x64.exe");                 // lower case
  write(update / "Vandrelix-1.0.1-WIN32-x64.exe");
  write(update / "Vandrelix-1.0.1-linux-x64.exe");                 // another platform
  write(update / "Vandrelix-1.0.1-beta-win32-x64.exe");            // unparsable version
  // The beginning `Vandrelix-` has 10 characters and the ending `-win32-x64.exe` has 14, but this
  // name has only 23: both match while sharing one dash, and no room is left for a version.
  write(update / "Vandrelix-win32-x64.exe");                       // the ending overlaps the beginning
  write(update / "notes.txt");
  write(update / "Vandrelix-2.\xff-win32-x64.exe");                 // not UTF-8
  // The name alone would pass, but this is a folder, and it has content, so removing it takes a
  // recursive delete.
  fs::create_directories(update / "Vandrelix-1.0.2-win32-x64.exe" / "inner");
  write(update / "Vandrelix-1.0.2-win32-x64.exe" / "inner" / "file");
  // A link named like a good installer, and a link to a folder outside: removed as links.
  fs::create_symlink(outside / "precious", update / "Vandrelix-1.0.3-win32-x64.exe");
  // A delete that followed this link would empty `outside`, which the last check would show.
  fs::create_directory_symlink(outside, update / "linked-folder");
  // A fifo is no regular file either.
  ASSERT_EQ(mkfifo((update / "Vandrelix-1.0.4-win32-x64.exe").c_str(), 0600), 0);

  prune_update_folder(data);

  EXPECT_EQ(names(update), (std::set<std::string>{"Vandrelix-1.0.1-win32-x64.exe", "Vandrelix-V2-win32-x64.exe"}));
  EXPECT_EQ(names(outside), (std::set<std::string>{"precious"}));
}

TEST_F(UpdateFolderPrune, LeavesALinkedUpdateFolderAlone) {
  fs::path data = root_ / "data";
  fs::path target = root_ / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(target);
  write(target / "foreign.txt");
  write(target / "Vandrelix-1.0.0-win32-x64.exe");
  fs::create_directory_symlink(target, data / "update");

  prune_update_folder(data);

  // The 1.0.0 installer would be pruned from a real update folder, so its survival shows that the
  // link was not followed.
  EXPECT_EQ(names(target), (std::set<std::string>{"foreign.txt", "Vandrelix-1.0.0-win32-x64.exe"}));
  EXPECT_TRUE(fs::is_symlink(data / "update"));
}

TEST_F(UpdateFolderPrune, QuietWhenThereIsNoFolder) {
  prune_update_folder(root_ / "missing");
  write(root_ / "update");  // a file, not a folder
  // Here root_ itself plays the data folder, so its `update` entry is the plain file just written,
  // which must stay.
  prune_update_folder(root_);
  EXPECT_TRUE(fs::is_regular_file(root_ / "update"));
}

}  // namespace
