/*
 * Runs load_or_create_access_token on real files in temporary folders and checks both the token
 * returned and what is left on disk. A parameterised table covers which stored contents are kept
 * and which are replaced. The separate tests cover a FIFO in the file's place, permissions, a link
 * at the temporary name and failing stores. Every test has its own temporary folder, so they share
 * no files and can run in any order.
 */
#include "instances/access_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/fifo_in_place.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::instances {
namespace {

namespace fs = std::filesystem;

// The fallback text turns an unreadable file into a failed comparison with a legible message,
// instead of an exception.
std::string read_file(const fs::path& path) { return paths::read_whole_file(path).value_or("<unreadable>"); }

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// the code under test opens it.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The lambda takes unsigned char because isalnum is undefined for negative values, which a plain
// char above 127 could give.
bool is_new_token(const std::string& token) {
  return token.size() == new_access_token_chars &&
         std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// 26 letters and 6 digits make 32 bytes, the shortest length the table below expects to be kept;
// dropping one character gives the 31-byte cases.
const std::string token32 = "abcdefghijklmnopqrstuvwxyz012345";

struct StoredCase {
  const char* what;
  std::optional<std::string> stored;  // none: no file
  std::optional<std::string> kept;    // the token given back unchanged, or none for a new one
};

class AccessTokenFile : public ::testing::TestWithParam<StoredCase> {
 protected:
  vandrelix::testing::TempDir temp_;
};

TEST_P(AccessTokenFile, KeepsAUsableTokenAndReplacesTheRest) {
  const auto& c = GetParam();
  fs::path file = temp_ / "runtime-access-token";
  if (c.stored) write_file(file, *c.stored);
  // Begins before the call, so the check for no lines below also shows that replacing an unusable
  // token is not reported as a failure.
  support::DiagnosticCapture capture;

  auto token = load_or_create_access_token(temp_.path());

  ASSERT_TRUE(token.has_value()) << token.error().text();
  if (c.kept) {
    EXPECT_EQ(*token, *c.kept);
    // Compared with the stored bytes, not with the token: in the padded cases the token comes back
    // trimmed while the file keeps its blanks.
    EXPECT_EQ(read_file(file), *c.stored) << "a usable token file is never rewritten";
  } else {
    EXPECT_TRUE(is_new_token(*token)) << *token;
    EXPECT_EQ(read_file(file), *token + "\n");
  }
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(fs::exists(paths::atomic_temp_path(file)));
}

// The cases fix how length is measured. 31 bytes stay too short even when padding takes the file
// past 32, so trimming comes before counting. Eleven characters of 3 bytes each make 33 and are
// kept, so bytes count, not characters. The invalid UTF-8 case has 34 bytes and is still replaced,
// so length alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTokenFile,
    ::testing::Values(StoredCase{"missing", std::nullopt, std::nullopt},
                      StoredCase{"empty", "", std::nullopt},
                      StoredCase{"31 bytes", token32.substr(1), std::nullopt},
                      StoredCase{"31 bytes padded to 40", "    " + token32.substr(1) + "\r\n\t ", std::nullopt},
                      StoredCase{"32 bytes padded with blanks", "  \t" + token32 + " \n", token32},
                      StoredCase{"32 bytes in Unicode white space", "\u3000" + token32 + "\u00a0\n", token32},
                      StoredCase{"11 characters in 33 bytes", "ệệệệệệệệệệệ", "ệệệệệệệệệệệ"},
                      StoredCase{"not UTF-8", token32 + "\xff\xfe", std::nullopt},
                      StoredCase{"a valid token", "Q7mZ0aXk3PpR9sLw2VbN8cYh4TdE6fGjU1oIqWeRtYuIoPaS\n",
                                 "Q7mZ0aXk3PpR9sLw2VbN8cYh4TdE6fGjU1oIqWeRtYuIoPaS"}),
    [](const auto& info) {
      // GoogleTest allows just letters, digits and underscores here, so "not UTF-8" becomes
      // "not_UTF_8". Two cases must not map to the same name.
      std::string name = info.param.what;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// A FIFO in the token's place cannot hold a token: it is taken as unreadable, at once, and a new
// token replaces it.
TEST(AccessToken, AFifoInTheTokensPlaceIsReplacedByANewToken) {
  vandrelix::testing::TempDir temp;
  fs::path file = temp / "runtime-access-token";
  vandrelix::testing::FifoInPlace fifo(file);

  auto token = fifo.run([&] { return load_or_create_access_token(temp.path()); });

  EXPECT_FALSE(fifo.had_to_free()) << "the start waited for a writer of the FIFO";
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_TRUE(is_new_token(*token)) << *token;
  EXPECT_EQ(read_file(file), *token + "\n");
}

TEST(AccessToken, NewTokenIsStoredOwnerOnlyInAnOwnerOnlyFolder) {
  vandrelix::testing::TempDir temp;
  // Neither level exists yet, so the call has to create both, and both are checked for mode 0700
  // below.
  fs::path data_dir = temp / "a" / "data";

  auto first = load_or_create_access_token(data_dir);
  ASSERT_TRUE(first.has_value());

  struct stat st {};
  ASSERT_EQ(::stat((data_dir / "runtime-access-token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((temp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second start reads the same token; a lost file gives a different one.
  EXPECT_EQ(load_or_create_access_token(data_dir).value(), *first);
  fs::remove(data_dir / "runtime-access-token");
  auto second = load_or_create_access_token(data_dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(is_new_token(*second));
  EXPECT_NE(*second, *first);
}

TEST(AccessToken, ReplacedFileDoesNotKeepAWiderMode) {
  vandrelix::testing::TempDir temp;
  fs::path file = temp / "runtime-access-token";
  // Five bytes are too few for a token, which forces a replacement. The explicit chmod then sets
  // the old mode to 0644 whatever the umask is.
  write_file(file, "short");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(load_or_create_access_token(temp.path()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccessToken, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
  vandrelix::testing::TempDir temp;
  fs::path victim = temp / "victim";
  write_file(victim, "keep me");
  fs::path data_dir = temp / "data";
  fs::create_directories(data_dir);
  fs::path temp_name = paths::atomic_temp_path(data_dir / "runtime-access-token");
  // Pins the temporary name, process id included. If the name changed, the link would sit where
  // nothing writes and the test would pass without testing anything.
  ASSERT_EQ(temp_name.filename().native(), "runtime-access-token.tmp-" + std::to_string(::getpid()));
  fs::create_symlink(victim, temp_name);

  auto token = load_or_create_access_token(data_dir);

  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(read_file(victim), "keep me");
  // Writing to the link and renaming it into place would leave a link here. A missing file would
  // pass this check too, so the next one reads the content.
  EXPECT_FALSE(fs::is_symlink(data_dir / "runtime-access-token"));
  EXPECT_EQ(read_file(data_dir / "runtime-access-token"), *token + "\n");
}

TEST(AccessToken, FailedStoreIsAnInstanceFileErrorWithoutTheToken) {
  vandrelix::testing::TempDir temp;
  // One capture spans both failures, hence the two lines expected at the end, one for each failed
  // call.
  support::DiagnosticCapture capture;

  // A folder where the file belongs: reading fails, and so does the rename over it.
  fs::create_directories(temp / "runtime-access-token" / "inner");
  auto over_folder = load_or_create_access_token(temp.path());
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(over_folder.error().key(), "agent.operation.failed");
  // The failed rename must not leave the temporary file, which would hold a token, behind.
  EXPECT_FALSE(fs::exists(paths::atomic_temp_path(temp / "runtime-access-token")));

  // A data folder below a plain file cannot be created.
  write_file(temp / "plain", "x");
  auto below_file = load_or_create_access_token(temp / "plain" / "data");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().key(), "agent.operation.failed");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[Vandrelix] instance file operation failed: ")) << line;
}

}  // namespace
}  // namespace vandrelix::instances
