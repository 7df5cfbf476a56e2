/*
 * Exercises SecretProtector with real key files in a temporary folder. A protector gets its key
 * from the file it is given, and protect makes the key when there is none, so a second protector
 * on the same file can open what the first one sealed. A key that cannot be had comes back as an
 * error result from the calls.
 */
#include "platform/secret_protection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "paths/stored_file.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::platform {
namespace {

TEST(SecretProtection, KeyFileLivesInTheConfigFolderNeverARelativeOne) {
  const struct {
    std::map<std::string, std::string, std::less<>> vars;
    const char* expected;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}}, "/x/config/vandrelix/secret-protection.key"},
      {{{"XDG_CONFIG_HOME", "config"}, {"HOME", "/home/u"}}, "/home/u/.config/vandrelix/secret-protection.key"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/vandrelix/secret-protection.key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretProtector::default_key_file(support::Environment(c.vars)), fs::path(c.expected)) << c.expected;
  }
}

// A program killed after creating the key file but before writing it left it empty: that file
// counts as no key, and the key made instead opens again in a later run.
TEST(SecretProtection, AnEmptyKeyFileIsReplacedByANewKey) {
  testing::TempDir temp;
  fs::path file = temp / "vandrelix/secret-protection.key";
  fs::create_directories(file.parent_path());
  // The unnamed stream is destroyed at once, which leaves a file of 0 bytes.
  std::ofstream{file};
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  SecretProtector protector(file);
  auto sealed = protector.protect("pw", "password");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Counts the folder's entries: the key file must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1)
      << "the temporary file is gone";
  // A new protector has nothing in memory, so it must read the key from the file.
  EXPECT_EQ(SecretProtector(file).unprotect(*sealed, "password").value(), "pw");

  // A key that is there is never replaced.
  auto key = paths::read_whole_file(file).value();
  EXPECT_TRUE(SecretProtector(file).protect("other", "secret").has_value());
  EXPECT_EQ(paths::read_whole_file(file).value(), key);
}

TEST(SecretProtection, AKeyThatCannotBeHadIsAnErrorNotAnException) {
  testing::TempDir temp;
  // The link's target is its own name.
  fs::create_symlink("loop", temp / "loop");  // every look through it fails with ELOOP
  std::ofstream(temp / "short") << "not a key";
  const struct {
    const char* name;
    std::optional<fs::path> file;
  } cases[] = {
      {"no config folder known", std::nullopt},
      {"a folder that cannot be looked through", temp / "loop/secret-protection.key"},
      {"a file that is no key", temp / "short"},
  };
  for (const auto& c : cases) {
    SecretProtector protector(c.file);
    EXPECT_FALSE(protector.protect("pw", "password").has_value()) << c.name;
    EXPECT_FALSE(protector.unprotect("v1:" + std::string(48, 'A'), "password").has_value()) << c.name;
  }
  // Unlike an empty file, one with wrong content is left as it was.
  EXPECT_EQ(paths::read_whole_file(temp / "short").value(), "not a key");
}

}  // namespace
}  // namespace vandrelix::platform
