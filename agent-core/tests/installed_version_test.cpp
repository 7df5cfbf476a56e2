/*
 * Checks how the installed patch is read from disk: a version.json record in the runtime's patch
 * folder names a bundle file next to it. The fixture builds that folder afresh, and the tests
 * write records and bundles into it, then compare the parsed state, the version view and the
 * bundle path. A record that is absent or invalid, or whose bundle is missing, must leave the
 * plain base version and no path. The remaining tests cover the display text, the bundle file
 * names and the key derived for bundles.
 */
#include "patch/installed_version.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "builtin_text_fixture.hpp"
#include "support/hex.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelix::patch;

// Gives each test an empty runtime/patch folder under the temporary directory. The process id and
// test name in the path keep tests that run in parallel apart.
class InstalledVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::path(::testing::TempDir()) /
               ("installed_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
               "runtime";
    // Process ids are reused, so a crashed earlier run may have left a folder of the same name.
    fs::remove_all(runtime_.parent_path());
    fs::create_directories(patch_dir());
  }
  void TearDown() override { fs::remove_all(runtime_.parent_path()); }

  fs::path patch_dir() const { return runtime_ / "patch"; }
  void write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the next read. Binary mode keeps line ends and invalid bytes as written.
    std::ofstream(patch_dir() / name, std::ios::binary) << content;
  }
  // Drops the last case's record and bundle, so a leftover file cannot make the next case pass.
  void reset() const {
    fs::remove_all(patch_dir());
    fs::create_directories(patch_dir());
  }

  fs::path runtime_;
};

TEST_F(InstalledVersion, ReadsTheRecordTable) {
  // The complete record; several cases below wrap it in extra text to show what may surround it.
  const std::string good = R"({"version":1,"baseVersion":"1.0.0","appliedAt":"1700000000",)"
                           R"("displayVersion":"1.0.0-p1","bundle":"f-12.bundle"})";
  // The defaults fit the complete record, so only cases that differ spell out a bundle or view.
  // Rejected cases ignore the view.
  struct Case {
    std::string name;
    std::string record;
    bool valid;
    std::string bundle = "f-12.bundle";  // the file the valid record points to
    RuntimeVersionView view = {"1.0.0", 1, "1.0.0-p1"};
  };
  // The array form holds version, base version, appliedAt, display text and bundle by position;
  // the last two may be left out. The version must fit 32 bits: 4294967295 passes and 4294967296
  // fails. Without display text it is built from base and number, so version 2 shows as 1.0.0-p2.
  const Case cases[] = {
      {"object", good, true},
      {"blanks around", " \n\t" + good + "\r\n ", true},
      {"members in another order, unknown skipped",
       R"({"extra":{"x":[1,2]},"bundle":"f-12.bundle","appliedAt":"0","displayVersion":"1.0.0-p1",)"
       R"("baseVersion":"1.0.0","version":1,"more":null})",
       true},
      {"no bundle means f.bundle", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5"})", true, "f.bundle",
       {"1.0.0", 1, "1.0.0-p1"}},
      {"empty bundle means f.bundle", R"({"version":2,"baseVersion":"1.0.0","appliedAt":"5","bundle":""})", true,
       "f.bundle", {"1.0.0", 2, "1.0.0-p2"}},
      {"blank display", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","displayVersion":" \t "})", true,
       "f.bundle", {"1.0.0", 1, "1.0.0-p1"}},
      {"display kept with its spaces",
       R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","displayVersion":" 1.0.3 "})", true, "f.bundle",
       {"1.0.0", 1, " 1.0.3 "}},
      {"largest version", R"({"version":4294967295,"baseVersion":"1.0.0","appliedAt":"5"})", true, "f.bundle",
       {"1.0.0", 4294967295u, "1.0.0-p4294967295"}},
      {"array of three", R"([1,"1.0.0","0"])", true, "f.bundle", {"1.0.0", 1, "1.0.0-p1"}},
      {"array of five", R"([1,"1.0.0","0","1.0.0-p1","f-12.bundle"])", true},
      {"version 0", R"({"version":0,"baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"other base", R"({"version":1,"baseVersion":"1.0","appliedAt":"5"})", false},
      {"base with blanks", R"({"version":1,"baseVersion":" 1.0.0","appliedAt":"5"})", false},
      {"letter among the digits", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","bundle":"f-1a.bundle"})",
       false},
      {"no digits", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","bundle":"f-.bundle"})", false},
      {"a path in the name", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","bundle":"../f-1.bundle"})",
       false},
      {"duplicate member", R"({"version":1,"version":1,"baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"trailing text", good + "x", false},
      {"two values", good + good, false},
      {"fraction", R"({"version":1.0,"baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"exponent", R"({"version":1e0,"baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"negative", R"({"version":-1,"baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"past 32 bits", R"({"version":4294967296,"baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"version as text", R"({"version":"1","baseVersion":"1.0.0","appliedAt":"5"})", false},
      {"no appliedAt", R"({"version":1,"baseVersion":"1.0.0"})", false},
      {"appliedAt as number", R"({"version":1,"baseVersion":"1.0.0","appliedAt":5})", false},
      {"null display", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","displayVersion":null})", false},
      {"array of two", R"([1,"1.0.0"])", false},
      {"array of six", R"([1,"1.0.0","0","d","f-1.bundle",1])", false},
      {"array with a wrong type", R"([1,"1.0.0",0])", false},
      {"not UTF-8", "{\"version\":1,\"baseVersion\":\"1.0.0\",\"appliedAt\":\"\xff\"}", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    write("version.json", c.record);
    write(c.bundle, "bundle");
    auto state = read_patch_version_record(runtime_);
    if (!c.valid) {
      // Invalid is a state of its own, distinct from the absent one, yet both lead to the same
      // unpatched view.
      EXPECT_TRUE(std::holds_alternative<PatchRecordInvalid>(state));
      EXPECT_EQ(installed_runtime_version(runtime_), (RuntimeVersionView{"1.0.0", 0, "1.0.0"}));
      EXPECT_EQ(installed_patch_bundle_path(runtime_), std::nullopt);
      continue;
    }
    auto* valid = std::get_if<PatchRecordValid>(&state);
    ASSERT_NE(valid, nullptr);
    EXPECT_EQ(valid->bundle_path, patch_dir() / c.bundle);
    EXPECT_EQ(installed_runtime_version(runtime_), c.view);
    EXPECT_EQ(installed_patch_bundle_path(runtime_), patch_dir() / c.bundle);
  }
}

TEST_F(InstalledVersion, NeedsThePlainRecordAndItsBundle) {
  const std::string record = R"({"version":1,"baseVersion":"1.0.0","appliedAt":"5","bundle":"f-3.bundle"})";
  const RuntimeVersionView none{"1.0.0", 0, "1.0.0"};

  // No record at all.
  EXPECT_TRUE(std::holds_alternative<PatchRecordAbsent>(read_patch_version_record(runtime_)));
  EXPECT_EQ(installed_runtime_version(runtime_), none);

  // A valid record whose bundle was deleted: no patch, and no bundle path reaches a runtime.
  write("version.json", record);
  // The record's state says nothing about the bundle: it stays valid, while the two functions
  // below also need the file.
  EXPECT_TRUE(std::holds_alternative<PatchRecordValid>(read_patch_version_record(runtime_)));
  EXPECT_EQ(installed_runtime_version(runtime_), none);
  EXPECT_EQ(installed_patch_bundle_path(runtime_), std::nullopt);

  // A bundle that is a folder or a link does not count either.
  fs::create_directory(patch_dir() / "f-3.bundle");
  EXPECT_EQ(installed_patch_bundle_path(runtime_), std::nullopt);
  fs::remove(patch_dir() / "f-3.bundle");
  write("real.bin", "bundle");
  // The link leads to a regular file, so only the link itself can be the reason for refusal. The
  // plain file written afterwards under the same name is accepted.
  fs::create_symlink(patch_dir() / "real.bin", patch_dir() / "f-3.bundle");
  EXPECT_EQ(installed_patch_bundle_path(runtime_), std::nullopt);
  fs::remove(patch_dir() / "f-3.bundle");
  write("f-3.bundle", "bundle");
  EXPECT_EQ(installed_patch_bundle_path(runtime_), patch_dir() / "f-3.bundle");

  // A record that is a link or a folder is no record.
  fs::rename(patch_dir() / "version.json", patch_dir() / "elsewhere.json");
  fs::create_symlink(patch_dir() / "elsewhere.json", patch_dir() / "version.json");
  EXPECT_TRUE(std::holds_alternative<PatchRecordAbsent>(read_patch_version_record(runtime_)));
  EXPECT_EQ(installed_runtime_version(runtime_), none);
  fs::remove(patch_dir() / "version.json");
  fs::create_directory(patch_dir() / "version.json");
  EXPECT_TRUE(std::holds_alternative<PatchRecordAbsent>(read_patch_version_record(runtime_)));
}

TEST(RuntimeVersionViewForm, DisplayRulesAndJson) {
  EXPECT_EQ(runtime_version_view(0, ""), (RuntimeVersionView{"1.0.0", 0, "1.0.0"}));
  EXPECT_EQ(runtime_version_view(0, "  "), (RuntimeVersionView{"1.0.0", 0, "1.0.0"}));
  // U+3000 is the ideographic space, so blank means more than the ASCII blanks.
  EXPECT_EQ(runtime_version_view(3, "\u3000"), (RuntimeVersionView{"1.0.0", 3, "1.0.0-p3"}));
  // Display text is used even when the patch number is 0.
  EXPECT_EQ(runtime_version_view(0, "beta"), (RuntimeVersionView{"1.0.0", 0, "beta"}));
  // Compared as text, so the order of the members counts as well as their values. The blanks
  // around the display text are kept.
  EXPECT_EQ(serialize_runtime_version_view(runtime_version_view(2, " 1.0.2 ")).dump(),
            R"({"base_version":"1.0.0","patch_version":2,"display_version":" 1.0.2 "})");
}

TEST(BundleFileName, OnlyDigitsBetweenTheFixedParts) {
  // Leading zeros and a number beyond the signed 64-bit range are fine: the digits are a name, not
  // a value.
  for (const char* name : {"f-1.bundle", "f-0001.bundle", "f-12345678901234567890.bundle"}) {
    EXPECT_TRUE(is_bundle_file_name(name)) << name;
  }
  // Letter case counts, and only ASCII digits pass: the bytes d9 a1 are the Arabic-Indic digit one
  // in UTF-8. f.bundle is refused here although a record without a bundle name falls back to it.
  for (const char* name : {"f-.bundle", "f.bundle", "f-1a.bundle", "F-1.bundle", "f-1.Bundle", "f-1.bundle ",
                           " f-1.bundle", "f--1.bundle", "f-1.bundle.partial", "f-\xd9\xa1.bundle", ""}) {
    EXPECT_FALSE(is_bundle_file_name(name)) << name;
  }
}

TEST(BundleKey, IsSha256OfTheLabelAndTheSecret) {
  const std::string secret = "0123456789abcdefghijklmnopqrstuv";  // 32 characters, as the build's
  // Scrambles with the build's own script and first checks that the secret comes back, so a wrong
  // key below points to the derivation.
  auto scrambled = test_support::scramble_with_build_script(secret, 39);
  ASSERT_EQ(scrambled.bytes.size(), 32u);
  ASSERT_EQ(unscramble_builtin_text(scrambled.text()).view(), secret);

  // Computed by the openssl command over the label agreed with the bundle producer and the secret.
  std::string expected = test_support::run_command("printf '%s' " +
                                                   test_support::shell_quote("vandrelix-runtime-bundle-key-v1" + secret) +
                                                   " | openssl dgst -sha256 -r")
                             .substr(0, 64);
  BundleKey key = derive_bundle_key(scrambled.text());
  EXPECT_EQ(vandrelix::support::encode_hex_lower(key.bytes()), expected);

  // The build's own secret, whatever it is, gives a key of the same form.
  BundleKey built_in = derive_bundle_key();
  // The expected value cannot be known here, so only the length is checked: 32 bytes make 64 hex
  // digits.
  EXPECT_EQ(vandrelix::support::encode_hex_lower(built_in.bytes()).size(), 64u);
}

}  // namespace
