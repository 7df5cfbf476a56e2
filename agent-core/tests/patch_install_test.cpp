/*
 * Runs the installing and pruning of runtime patches in a temporary folder, with the clock, the
 * retry delays and the file operations replaced through the options. An install writes a bundle
 * named after the clock and a version.json record that names it, going through a staged file and a
 * rename. The tests make chosen writes or renames fail and compare the folder's file names before
 * and after, since a failed install has to leave the previous patch in force. Pruning then runs on
 * the real file system, to remove leftovers or to put back a record that was set aside. Because
 * bundle names come from the fixture's clock, tests must advance it between installs that are
 * meant to succeed.
 */
#include "patch/patch_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "patch/installed_version.hpp"
#include "patch_package_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelix::patch;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Turns a result into one string, "ok" or the error key, so a failed comparison prints the actual
// error.
std::string key_of(const vandrelix::support::AgentResult<void>& result) { return result ? "ok" : result.error().key(); }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A set makes comparisons independent of directory order. It is also sorted, so "f-..." comes
// before "version.json", which tests use to pick the bundle with begin(). Links are listed by
// their own name, and a missing folder throws.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Uses lstat so that a link is not followed, and masks off the file type to leave the permission
// bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Renames go through the real system unless the test's rule refuses them; every attempt is counted.
struct RenameLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> attempts;
  // Counts attempts by the endings of both names, because staged names contain a process id and a
  // time. An ending of "version.json" matches the record itself but not
  // "version.json.<pid>.<time>.partial".
  std::size_t count(const std::string& from_suffix, const std::string& to_suffix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [from, to] : attempts) n += from.ends_with(from_suffix) && to.ends_with(to_suffix);
    return n;
  }
};

class PatchInstall : public ::testing::Test {
 protected:
  vandrelix::testing::TempDir temp;
  fs::path runtime = temp / "runtime";
  fs::path patch_dir = runtime / "patch";
  BundleSecretFixture secret;
  Bytes first_bundle = seal_bundle(secret.text(), "first patch");
  Bytes second_bundle = seal_bundle(secret.text(), "second patch");
  // 1,734,000,000 s plus 123,456,700 ns, so the first bundle is named f-1734000000123456700.bundle
  // while the record's appliedAt holds the whole seconds only.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'734'000'000)) + 123'456'700ns;
  RenameLog renames;

  PatchInstallOptions options() {
    PatchInstallOptions o;
    o.bundle_secret = secret.text();
    // Keeps the number of delays but shortens them to 1 ms, so a test that exhausts the retries
    // waits about 10 ms per rename.
    o.timings.rename_retry_delays.fill(1ms);
    // Reads the member at the time of the call, so a later change of now also reaches options made
    // earlier.
    o.clock = [this] { return now; };
    return o;
  }
  // Options whose renames fail with `error` whenever `refuse(from, to)` holds.
  PatchInstallOptions refusing(std::function<bool(const fs::path&, const fs::path&)> refuse,
                               std::error_code error = std::make_error_code(std::errc::permission_denied)) {
    PatchInstallOptions o = options();
    // Taken before the replacement below, so renames the rule lets through still reach the real
    // system.
    auto real = o.files.rename;
    o.files.rename = [this, refuse, real, error](const fs::path& from, const fs::path& to) {
      {
        std::lock_guard lock(renames.mutex);
        // Recorded before the rule is asked, so refused attempts count too.
        renames.attempts.emplace_back(from.filename().string(), to.filename().string());
      }
      return refuse(from, to) ? error : real(from, to);
    };
    return o;
  }
  static bool is_record(const fs::path& path) { return path.filename() == "version.json"; }

  void install_first() {
    ASSERT_EQ(key_of(apply_runtime_patch(runtime, first_bundle, "1.0.0-p1", options())), "ok");
    // The next install then gets another bundle name; with the same time it would meet the file of
    // this one and fail.
    now += 1s;
  }
};

TEST_F(PatchInstall, InstallsTheBundleAndTheRecordThatNamesIt) {
  // The spaces around the display version are deliberate: they have to come back unchanged from
  // the record and from the installed view.
  ASSERT_EQ(key_of(apply_runtime_patch(runtime, first_bundle, " 1.0.0-p7 ", options())), "ok");
  const std::string first_name = "f-1734000000123456700.bundle";
  EXPECT_EQ(names_in(patch_dir), (std::set<std::string>{first_name, "version.json"}));
  EXPECT_EQ(read_file(patch_dir / "version.json"),
            R"({"version":1,"baseVersion":"1.0.0","appliedAt":"1734000000","displayVersion":" 1.0.0-p7 ","bundle":")" +
                first_name + R"("})");
  EXPECT_EQ(to_bytes(read_file(patch_dir / first_name)), first_bundle);
  EXPECT_EQ(installed_runtime_version(runtime), (RuntimeVersionView{"1.0.0", 1, " 1.0.0-p7 "}));

  // The next install keeps the previous bundle until a pruning; no staging file remains.
  now += 5s;
  // Five seconds later the name changes from f-1734000000... to f-1734000005..., so both bundles
  // can stand side by side until pruning drops the one the record no longer names.
  ASSERT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p8", options())), "ok");
  const std::string second_name = "f-1734000005123456700.bundle";
  EXPECT_EQ(names_in(patch_dir), (std::set<std::string>{first_name, second_name, "version.json"}));
  EXPECT_EQ(installed_patch_bundle_path(runtime), patch_dir / second_name);
  prune_patch_folder(runtime);
  EXPECT_EQ(names_in(patch_dir), (std::set<std::string>{second_name, "version.json"}));
}

TEST_F(PatchInstall, ABundleThatDoesNotOpenTouchesNothing) {
  Bytes forged = first_bundle;
  // Flips one bit of the last byte, which is enough to keep the bundle from opening. The runtime
  // folder did not exist before, so its absence afterwards shows that nothing was left on disk.
  forged.back() ^= 1;
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, forged, "x", options())), "agent.update.invalidPackage");
  EXPECT_FALSE(fs::exists(runtime));
}

TEST_F(PatchInstall, AReadOnlyRecordIsReplaced) {
  install_first();
  ::chmod((patch_dir / "version.json").c_str(), 0444);
  ASSERT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", options())), "ok");
  EXPECT_EQ(installed_runtime_version(runtime).display_version, "1.0.0-p2");
}

// Only the regular file gains the owner's write bit, 0444 to 0644. The folder, the link's target
// and the missing path show the cases where the call has to do nothing.
TEST_F(PatchInstall, ClearReadOnlyChangesOnlyAPlainFile) {
  fs::create_directories(patch_dir);
  fs::path file = patch_dir / "a", folder = patch_dir / "d", target = patch_dir / "t", link = patch_dir / "l";
  write_file(file, "x");
  write_file(target, "x");
  fs::create_directory(folder);
  fs::create_symlink(target, link);
  ::chmod(file.c_str(), 0444);
  ::chmod(target.c_str(), 0444);
  ::chmod(folder.c_str(), 0555);
  for (const auto& path : {file, folder, link, patch_dir / "missing"}) clear_read_only(path);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(folder), 0555u);
  EXPECT_EQ(mode_of(target), 0444u);  // not through the link
}

TEST_F(PatchInstall, ARecordInUseForAboutTwoSecondsIsReplacedAfterRetries) {
  install_first();
  // The clock starts when the rule is made, and renames onto the record are refused for the first
  // two seconds.
  auto o = refusing([start = Clock::now()](const fs::path&, const fs::path& to) {
    return is_record(to) && Clock::now() - start < 2s;
  });
  // The delays add up to 50, 150, 350, 650, 1150, 1850 and 2850 ms, so about the eighth attempt is
  // the first one after two seconds. The 1 ms delays set by options() would run out long before.
  o.timings = {};  // the product's delays
  ASSERT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", o)), "ok");
  EXPECT_GT(renames.count(".partial", "version.json"), 2u);
  // Zero shows that setting the old record aside is a fallback, not tried while retrying the
  // direct replacement still works out.
  EXPECT_EQ(renames.count("version.json", ".old"), 0u);
  EXPECT_EQ(installed_runtime_version(runtime).display_version, "1.0.0-p2");
}

TEST_F(PatchInstall, ARecordInUseForEverKeepsThePreviousPatch) {
  install_first();
  auto before = names_in(patch_dir);
  for (auto error : {std::make_error_code(std::errc::permission_denied),
                     std::make_error_code(std::errc::device_or_resource_busy)}) {
    // Refuses both ways of replacing the record: the rename onto it and the rename that would set
    // it aside. The clock stands still between the two rounds, so the second uses the same bundle
    // name and would fail differently if the first had left its bundle behind.
    auto o = refusing([](const fs::path& from, const fs::path& to) { return is_record(from) || is_record(to); }, error);
    EXPECT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", o)), "agent.update.fileInUse");
    EXPECT_EQ(names_in(patch_dir), before);
    EXPECT_EQ(installed_runtime_version(runtime).display_version, "1.0.0-p1");
  }
  // Eleven attempts for the staged record, eleven to set the old one aside.
  EXPECT_EQ(renames.count(".partial", "version.json"), 22u);
  EXPECT_EQ(renames.count("version.json", ".old"), 22u);

  // A stop request ends the waits: one attempt per rename.
  renames.attempts.clear();
  std::stop_source stop;
  stop.request_stop();
  auto stopped = refusing([](const fs::path& from, const fs::path& to) { return is_record(from) || is_record(to); });
  // With the product's delays the waits would take 9.35 s per rename, so a stop that failed to cut
  // them short would show in the test's duration as well as in the count.
  stopped.timings = {};
  stopped.stop = stop.get_token();
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", stopped)), "agent.update.fileInUse");
  EXPECT_EQ(renames.count(".partial", "version.json"), 1u);
  EXPECT_EQ(names_in(patch_dir), before);

  // Another refusal is not retried and answers saveFailed.
  renames.attempts.clear();
  auto o = refusing([](const fs::path& from, const fs::path& to) { return is_record(from) || is_record(to); },
                    std::make_error_code(std::errc::io_error));
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", o)), "agent.update.saveFailed");
  EXPECT_EQ(renames.count(".partial", "version.json"), 1u);
  // The fallback is still tried after an error that is not retried, but also just once.
  EXPECT_EQ(renames.count("version.json", ".old"), 1u);
  EXPECT_EQ(names_in(patch_dir), before);
}

TEST_F(PatchInstall, ARecordLeftSetAsideIsPutBackByTheNextPruning) {
  install_first();
  // After one install the folder holds the bundle and the record, and the bundle sorts first.
  const std::string first_name = *names_in(patch_dir).begin();
  // Every rename onto the record fails; setting it aside works, and so the move back fails too.
  auto o = refusing([](const fs::path&, const fs::path& to) { return is_record(to); });
  // Here the old record does get moved away, so the folder ends up without version.json and the
  // install reports the failure.
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", o)), "agent.update.fileInUse");
  EXPECT_EQ(renames.count(".old", "version.json"), 11u);  // the move back is retried as well
  auto left = names_in(patch_dir);
  // What remains is the first bundle and the record under its .old name; the new bundle and the
  // staged record have been removed.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(left.contains("version.json"));
  EXPECT_TRUE(left.contains(first_name));

  // Pruning takes no options, so the refusing rename does not apply to it and the record can be
  // moved back. The first bundle has to survive, since the restored record names it.
  prune_patch_folder(runtime);
  EXPECT_EQ(names_in(patch_dir), (std::set<std::string>{first_name, "version.json"}));
  EXPECT_EQ(installed_runtime_version(runtime).display_version, "1.0.0-p1");
}

// Neither link may be followed: an install through the first would put files into another folder,
// and one through the second concerns a record kept elsewhere. Both answer saveFailed and leave
// the target as it was.
TEST_F(PatchInstall, LinksInPlaceOfThePatchFolderOrTheRecord) {
  fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(runtime);
  fs::create_directory_symlink(elsewhere, patch_dir);
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, first_bundle, "x", options())), "agent.update.saveFailed");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes the link itself, not the folder it points to, so a real patch folder can take its
  // place.
  fs::remove(patch_dir);
  fs::create_directories(patch_dir);
  write_file(elsewhere / "record", "{}");
  fs::create_symlink(elsewhere / "record", patch_dir / "version.json");
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, first_bundle, "x", options())), "agent.update.saveFailed");
  // The link is still there and no bundle or staged file was left beside it.
  EXPECT_EQ(names_in(patch_dir), std::set<std::string>{"version.json"});
  EXPECT_EQ(read_file(elsewhere / "record"), "{}");
}

TEST_F(PatchInstall, WriteFailures) {
  install_first();
  auto before = names_in(patch_dir);
  struct Case {
    const char* what;
    std::string suffix;
    std::errc error;
    const char* key;
  };
  // The ending chooses which write fails: the bundle or the staged record. The two .partial rows
  // differ only in the error code, which shows that the answer depends on the cause and not on the
  // step.
  for (const Case& c : {Case{"bundle", ".bundle", std::errc::no_space_on_device, "agent.update.saveFailed"},
                        Case{"staged record, denied", ".partial", std::errc::permission_denied, "agent.update.fileInUse"},
                        Case{"staged record, disk full", ".partial", std::errc::no_space_on_device, "agent.update.saveFailed"}}) {
    auto o = options();
    auto real = o.files.write_file;
    // The other writes pass through to the real function with the exclusive flag unchanged.
    o.files.write_file = [&, real](const fs::path& path, std::span<const std::uint8_t> bytes, bool exclusive) {
      return path.filename().string().ends_with(c.suffix) ? std::make_error_code(c.error) : real(path, bytes, exclusive);
    };
    EXPECT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", o)), c.key) << c.what;
    EXPECT_EQ(names_in(patch_dir), before) << c.what;
  }

  // A bundle file of the same name already there (here the installed one) is neither overwritten
  // nor removed.
  now -= 1s;
  EXPECT_EQ(key_of(apply_runtime_patch(runtime, second_bundle, "1.0.0-p2", options())), "agent.update.saveFailed");
  EXPECT_EQ(names_in(patch_dir), before);
  EXPECT_EQ(to_bytes(read_file(*installed_patch_bundle_path(runtime))), first_bundle);
}

TEST_F(PatchInstall, PruningKeepsExactlyTheInstalledBundle) {
  install_first();
  const std::string installed = *names_in(patch_dir).begin();
  fs::path outside = temp / "outside";
  write_file(outside, "keep");
  // The first six names are leftovers and go, including a set-aside record, which is not put back
  // because version.json is in place. The last three stay: one has a longer ending, one an
  // unrelated name, and one holds the byte 0xff, which cannot occur in UTF-8.
  for (const char* name : {"f-1.bundle", "f.bundle", "a.partial", "version.json.1.2.old", "x.previous",
                           "version.json.1.2.partial", "f-1.bundlex", "notes.txt", "f-\xff.partial"}) {
    write_file(patch_dir / name, "leftover");
  }
  // Folders and links stay even when their names match a leftover pattern, because pruning removes
  // regular files only.
  for (const char* name : {"f-3.bundle", "b.partial", "c.old"}) fs::create_directory(patch_dir / name);
  for (const char* name : {"f-4.bundle", "l.old", "m.partial"}) fs::create_symlink(outside, patch_dir / name);
  ::chmod((patch_dir / "f-1.bundle").c_str(), 0444);

  prune_patch_folder(runtime);
  EXPECT_EQ(names_in(patch_dir),
            (std::set<std::string>{installed, "version.json", "f-1.bundlex", "notes.txt", "f-\xff.partial", "f-3.bundle",
                                   "b.partial", "c.old", "f-4.bundle", "l.old", "m.partial"}));
  EXPECT_EQ(read_file(outside), "keep");

  // The older layout: a record naming no bundle keeps "f.bundle".
  write_file(patch_dir / "version.json", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"0"})");
  write_file(patch_dir / "f.bundle", "old layout");
  prune_patch_folder(runtime);
  EXPECT_TRUE(fs::exists(patch_dir / "f.bundle"));
  EXPECT_FALSE(fs::exists(patch_dir / installed));
}

TEST_F(PatchInstall, PruningRemovesARecordThatInstallsNothing) {
  // Three ways to install nothing: version 0 although its bundle exists, a bundle that is missing,
  // and text that is not JSON. With no valid record f-1.bundle belongs to nothing either, so the
  // folder ends up empty for the next round.
  for (const std::string& record :
       {std::string(R"({"version":0,"baseVersion":"1.0.0","appliedAt":"0","bundle":"f-1.bundle"})"),
        std::string(R"({"version":1,"baseVersion":"1.0.0","appliedAt":"0","bundle":"f-9.bundle"})"),
        std::string("not json")}) {
    fs::create_directories(patch_dir);
    write_file(patch_dir / "version.json", record);
    write_file(patch_dir / "f-1.bundle", "bundle");
    prune_patch_folder(runtime);
    EXPECT_TRUE(fs::is_empty(patch_dir)) << record;
  }
  // A folder in the record's place is no record and stays.
  fs::create_directory(patch_dir / "version.json");
  prune_patch_folder(runtime);
  EXPECT_TRUE(fs::is_directory(patch_dir / "version.json"));
  // A missing patch folder is nothing to prune.
  fs::remove_all(patch_dir);
  prune_patch_folder(runtime);
  EXPECT_FALSE(fs::exists(patch_dir));
}

// A stale name is the record's name, a dot, and an ending of .partial, .old or .previous; the
// middle part may be absent, as in "version.json.previous". "version.jsonx.old" lacks the dot
// after the name, and .tmp is not among the endings. A folder stays even if its name fits.
TEST_F(PatchInstall, StaleRecordFilesAreThoseOfTheRecordName) {
  fs::create_directories(patch_dir);
  for (const char* name : {"version.json.1.2.partial", "version.json.x.old", "version.json.previous", "other.1.partial",
                           "version.json.1.2.tmp", "version.jsonx.old"}) {
    write_file(patch_dir / name, "");
  }
  fs::create_directory(patch_dir / "version.json.d.old");
  remove_stale_record_files(patch_dir, "version.json");
  EXPECT_EQ(names_in(patch_dir),
            (std::set<std::string>{"other.1.partial", "version.json.1.2.tmp", "version.jsonx.old", "version.json.d.old"}));
}

TEST(PatchInstallParts, NamesErrorsAndDelays) {
  // The time part counts nanoseconds since the epoch: 17 s and 500 ns give 17000000500. A time
  // before the epoch, such as -5 s, gives 0 instead of a minus sign in the name.
  auto at = Clock::time_point(std::chrono::seconds(17)) + 500ns;
  EXPECT_EQ(staging_file_name("version.json", "partial", at), "version.json." + std::to_string(::getpid()) + ".17000000500.partial");
  EXPECT_EQ(staging_file_name("version.json", "old", Clock::time_point(-5s)),
            "version.json." + std::to_string(::getpid()) + ".0.old");

  struct Case {
    std::errc error;
    const char* key;
  };
  // Codes that can mean a file is held or denied map to fileInUse; the remaining ones here, a
  // read-only file system among them, map to saveFailed.
  for (const Case& c : {Case{std::errc::permission_denied, "agent.update.fileInUse"},
                        Case{std::errc::operation_not_permitted, "agent.update.fileInUse"},
                        Case{std::errc::device_or_resource_busy, "agent.update.fileInUse"},
                        Case{std::errc::no_such_file_or_directory, "agent.update.saveFailed"},
                        Case{std::errc::read_only_file_system, "agent.update.saveFailed"},
                        Case{std::errc::io_error, "agent.update.saveFailed"}}) {
    EXPECT_EQ(map_install_error(std::make_error_code(c.error)).key(), c.key) << static_cast<int>(c.error);
  }

  vandrelix::support::Timings::PatchInstall defaults;
  std::vector<long> ms;
  for (auto d : defaults.rename_retry_delays) ms.push_back(static_cast<long>(d.count()));
  // Ten delays, 9.35 s in total; the counts of eleven attempts in the tests above depend on their
  // number, so adding or removing one changes those expectations.
  EXPECT_EQ(ms, (std::vector<long>{50, 100, 200, 300, 500, 700, 1000, 1500, 2000, 3000}));
}

}  // namespace
