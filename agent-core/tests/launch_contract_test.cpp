#include "manager/launch_contract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>

#include "paths/stored_file.hpp"
#include "support/io_error.hpp"

namespace vandrelix::manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view token48 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";

class LaunchContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() /
              ("vandrelix-launch-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& path) { return paths::read_whole_file(path).value(); }

  fs::path folder_;
};

TEST_F(LaunchContractTest, BindingFileHoldsTheSignedRecordAndIsRewrittenTheSame) {
  fs::path data = folder_ / "instances" / "VX-12";  // missing parents are created
  auto written = write_agent_binding(data, "VX-12", token48);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, data / ".vandrelix-agent-binding.json");

  // Digest and signature computed apart from this code, with the same label.
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"instance_id\": \"VX-12\",\n"
      "  \"token_sha256\": \"f6beefcee3822f0f5c29ef73eeca34132b6a9243c8a5dfa2d1c6b806e4365bc6\",\n"
      "  \"signature\": \"78f943010cf00ab512b125ee32dcf5d8c63851fbc9a9d9c13eb7ac3003147576\"\n"
      "}";
  EXPECT_EQ(read(*written), expected);

  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An old file of looser mode is replaced; the same id and token give the same bytes.
  ::chmod(written->c_str(), 0644);
  ASSERT_TRUE(write_agent_binding(data, "VX-12", token48).has_value());
  EXPECT_EQ(read(*written), expected);
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(data / ".vandrelix-agent-binding.tmp-" += std::to_string(::getpid())));
}

TEST_F(LaunchContractTest, RefusesBadIdsAndShortTokensBeforeCreatingAnything) {
  struct Case {
    std::string id;
    std::string token;
    std::string message;
  };
  const std::string token32(32, 't');
  const std::vector<Case> cases = {
      {"-VX1", token32, "Invalid Runtime instance id"},
      {"_VX1", token32, "Invalid Runtime instance id"},
      {"", token32, "Invalid Runtime instance id"},
      {std::string(65, 'a'), token32, "Invalid Runtime instance id"},
      {"VX 1", token32, "Invalid Runtime instance id"},
      {"VX-1\xc3\xa9", token32, "Invalid Runtime instance id"},
      {"VX-1", std::string(31, 't'), "Runtime access token must contain at least 32 characters"},
  };
  for (const auto& c : cases) {
    fs::path data = folder_ / "never";
    auto written = write_agent_binding(data, c.id, c.token);
    ASSERT_FALSE(written.has_value()) << c.id;
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(written.error(), std::errc::invalid_argument);
    EXPECT_EQ(support::describe_io_error(written.error()), c.message);
    EXPECT_FALSE(fs::exists(data)) << c.id;
  }
  // The widest accepted forms.
  EXPECT_TRUE(write_agent_binding(folder_ / "a", std::string(64, 'a'), token32).has_value());
  EXPECT_TRUE(write_agent_binding(folder_ / "b", "a_-Z9", token32).has_value());
}

TEST_F(LaunchContractTest, RefusesLinkedDataFolderAndLinkedBindingFile) {
  fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);

  fs::path linked_data = folder_ / "linked";
  fs::create_directory_symlink(elsewhere, linked_data);
  auto written = write_agent_binding(linked_data, "VX-1", token48);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Runtime data directory cannot be a symbolic link");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::path data = folder_ / "VX-2";
  fs::create_directories(data);
  fs::path target = elsewhere / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, data / ".vandrelix-agent-binding.json");
  written = write_agent_binding(data, "VX-2", token48);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Runtime binding file cannot be a symbolic link");
  EXPECT_EQ(read(target), "keep");
  EXPECT_TRUE(fs::is_symlink(data / ".vandrelix-agent-binding.json"));
}

TEST_F(LaunchContractTest, FolderErrorsPassThroughWithTheirKind) {
  fs::path file = folder_ / "plain";
  std::ofstream(file) << "x";
  auto written = write_agent_binding(file / "VX-1", "VX-1", token48);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::not_a_directory);
}

TEST_F(LaunchContractTest, InstalledManifestNamesTheVersionOrNothing) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.4.2","latest_version":"1.5.0"})", "1.4.2"},
      {R"({"latest_version":"1.5.0","version":null,"extra":{"a":[1]}})", "1.5.0"},
      {R"({"version":""})", ""},
      {R"( ["2.0.0", "2.1.0"] )", "2.0.0"},
      {R"([null, "2.1.0"])", "2.1.0"},
      {"{}", std::nullopt},
      {std::nullopt, std::nullopt},                                // no file
      {R"({"version":"1.0.0",})", std::nullopt},                   // trailing comma
      {"\xEF\xBB\xBF{\"version\":\"1.0.0\"}", std::nullopt},      // byte-order mark
      {R"({"version":"1.0.0","version":"2.0.0"})", std::nullopt},  // given twice
      {R"({"version":1})", std::nullopt},
      {R"({"version":"1.0.0"} x)", std::nullopt},
      {R"(["1.0.0"])", std::nullopt},
      {R"(["1.0.0", "1.1.0", "1.2.0"])", std::nullopt},
      {R"("1.0.0")", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path runtime = folder_ / std::to_string(n++);
    fs::create_directories(runtime);
    if (c.file) std::ofstream(runtime / "installation.json", std::ios::binary) << *c.file;
    auto manifest = read_installed_manifest(runtime);
    std::optional<std::string> version = manifest ? manifest_version_text(*manifest) : std::nullopt;
    EXPECT_EQ(version, c.version) << c.file.value_or("(no file)");
  }
}

TEST(KeyHandOffLine, IsPrefixHexAndLineFeed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 8 + 0x0f);
  std::string line = key_hand_off_line(key);
  EXPECT_EQ(line.size(), 75u);
  EXPECT_EQ(line,
            "ZARNKEY 1 0f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff07\n");
}

}  // namespace
}  // namespace vandrelix::manager
