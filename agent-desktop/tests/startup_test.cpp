// Start-up up to the build, in process: the silent paths that let the program go on, and what
// each leaves on disk and in the desktop state.
#include "desktop/startup.hpp"

#include "desktop/app_context.hpp"
#include "support/required_cases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vandrelix::desktop {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, so a test can compare line ends and invalid UTF-8 exactly. A file
// that can't be opened gives an empty string, which then fails the token check rather than raising
// an error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the parent folders first because ofstream doesn't, and the tests store files before any
// start has made the data folder. An existing file is overwritten.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lists folders as well as files, with paths relative to dir. Sorting is needed because directory
// iteration has no fixed order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(entry.path(), dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary root, with every folder variable set here pointing below it.
// The constructor creates none of these folders, so whatever appears there comes from the start or
// from the test itself.
class StartDesktop : public ::testing::Test {
 protected:
  StartDesktop() {
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_DATA_HOME", (root_ / "local").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("ZA_RN_AGENT_DATA_DIR", data().string());
  }
  fs::path data() const { return root_ / "data"; }
  // Uses env_ as it stands at the call, so a test can change a variable or a stored file and start
  // again in the same root.
  std::expected<DesktopStart, FatalStop> start() { return start_desktop({env_, {}}); }

  testing::TempDir root_;
  support::Environment env_;
};

// The length of 49 is 48 letters or digits plus the final newline. Checking the size first keeps
// back() and end() - 1 valid for an empty text, and the unsigned char parameter keeps isalnum
// defined for bytes above 127.
bool is_new_token(const std::string& text) {
  return text.size() == 49 && text.back() == '\n' &&
         std::all_of(text.begin(), text.end() - 1, [](unsigned char c) { return std::isalnum(c); });
}

TEST_F(StartDesktop, NothingStoredMakesOnlyTheTokenAndStartsPreparing) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  // The exact list also proves that home, local, config and data/runtime were not made, although
  // runtime_dir() below already names the last.
  EXPECT_EQ(entries(root_.path()), (std::vector<std::string>{"data", "data/runtime-access-token"}));
  std::string token = read_file(data() / "runtime-access-token");
  EXPECT_TRUE(is_new_token(token)) << token;

  const DesktopState& state = *started->registrations.state;
  // The managers hold the token without the newline that ends the file, so it is added back before
  // comparing.
  EXPECT_EQ(state.instance_manager->access_token() + "\n", token);
  EXPECT_EQ(state.network_manager->access_token() + "\n", token);
  EXPECT_TRUE(state.instance_manager->registry().snapshot().instances.empty());
  EXPECT_EQ(state.network_manager->current_network_config().mode, network::NetworkMode::direct);
  EXPECT_EQ(state.preferences_store->current_locale(), std::nullopt);
  EXPECT_EQ(state.init_status.read(), InitializationStatus::initial());
  EXPECT_EQ(state.instance_manager->runtime_dir(), data() / "runtime");
  EXPECT_EQ(started->context.identity.identifier, "com.vandrelix.app");
  EXPECT_TRUE(started->registrations.handlers.commands);
  EXPECT_TRUE(started->registrations.handlers.setup);
  EXPECT_TRUE(started->registrations.handlers.window_events);
}

TEST_F(StartDesktop, StoredTokensAreKeptOrReplaced) {
  struct Case {
    std::string name;
    std::string stored;
    bool kept;
  };
  const std::string forty(40, 'k');
  // The kept case is stored with blanks around 40 letters: the file must stay byte for byte, while
  // the manager gets only the 40 letters. The last case is long enough at 41 bytes, so its length
  // can't be why it is replaced; the byte 0xff never occurs in UTF-8.
  const std::vector<Case> cases = {
      {"40 letters with blanks around", "  \t" + forty + " \r\n", true},
      {"31 characters", std::string(31, 's'), false},
      {"not UTF-8", std::string(40, 'k') + "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the previous case left, so that each start sees only its own stored token.
    write_file(data() / "runtime-access-token", c.stored);
    auto started = start();
    ASSERT_TRUE(started) << started.error().message;
    std::string now = read_file(data() / "runtime-access-token");
    if (c.kept) {
      EXPECT_EQ(now, c.stored);
      EXPECT_EQ(started->registrations.state->instance_manager->access_token(), forty);
    } else {
      EXPECT_TRUE(is_new_token(now)) << now;
    }
  }
}

TEST_F(StartDesktop, StoredFilesThatStillLetTheProgramStart) {
  // A folder at the registry's name, preferences in Traditional Chinese, and, in a registry, a
  // member of a later version at the top.
  fs::create_directories(data() / "runtime-instances.json");
  write_file(data() / "preferences.json", R"({"locale":"zh-TW"})");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->registrations.state->instance_manager->registry().snapshot().instances.empty());
  EXPECT_EQ(started->registrations.state->preferences_store->current_locale(), instances::Locale::zh_cn);

  // The folder has to go before a file can be written under the same name. fs::remove takes only
  // an empty folder, so this would also throw if the start had put something inside.
  fs::remove(data() / "runtime-instances.json");
  // The path goes into the JSON unescaped, which works as long as the temporary path has no quotes
  // or backslashes.
  std::string id_dir = (data() / "VX-7").string();
  write_file(data() / "runtime-instances.json",
             R"({"later":{"x":1},"active_instance_id":"VX-7","instances":[{"instance_id":"VX-7","display_name":"a",)"
             R"("port":63999,"data_dir":")" + id_dir + R"(","cache_dir":")" + id_dir +
                 R"(/cache","files_dir":"/home/u/Files/VX-7"}]})");
  started = start();
  ASSERT_TRUE(started) << started.error().message;
  auto registry = started->registrations.state->instance_manager->registry().snapshot();
  ASSERT_EQ(registry.instances.size(), 1u);
  EXPECT_EQ(registry.instances[0].instance_id, "VX-7");
  EXPECT_EQ(registry.active_instance_id, "VX-7");
}

TEST_F(StartDesktop, DataFolderAndGuardFolderFromTheEnvironment) {
  env_.unset("ZA_RN_AGENT_DATA_DIR");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->data_dir, root_ / "local" / "com.vandrelix.app");
  EXPECT_TRUE(fs::exists(root_ / "local" / "com.vandrelix.app" / "runtime-access-token"));
  // Without a runtime folder the guard keeps its socket in the data folder.
  EXPECT_EQ(started->registrations.instance_guard_dir, started->data_dir);

  env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
  started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->registrations.instance_guard_dir, started->data_dir) << "a runtime folder that is not there";
  fs::create_directory(root_ / "run");
  // Sets 0700 explicitly because create_directory leaves the mode to the umask; a usual 0755 would
  // be passed over.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->registrations.instance_guard_dir, root_ / "run");
}

// In a runtime folder that another user can write to (or enter, or owns), that user's planted socket
// or held lock file would decide this start: only a folder of this user with mode 0700 is used, as
// the XDG rules promise, and any other is passed over for the data folder.
TEST_F(StartDesktop, GuardFolderOnlyWhenOnlyThisUserHasAccess) {
  const struct {
    const char* what;
    mode_t mode;
    bool used;
  } cases[] = {
      {"ours, owner only", 0700, true},
      {"ours, but not writable", 0500, false},
      {"world-writable and sticky, like /tmp", 01777, false},
      {"others may enter and read", 0755, false},
      {"the group may enter", 0710, false},
  };
  fs::path run = root_ / "run";
  env_.set("XDG_RUNTIME_DIR", run.string());
  for (const auto& c : cases) {
    fs::remove_all(run);
    fs::create_directory(run);
    ASSERT_EQ(::chmod(run.c_str(), c.mode), 0) << c.what;
    auto started = start();
    ASSERT_TRUE(started) << c.what << ": " << started.error().message;
    EXPECT_EQ(started->registrations.instance_guard_dir, c.used ? run : data()) << c.what;
  }
  fs::remove_all(run);
  write_file(run, "not a folder");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->registrations.instance_guard_dir, data()) << "a file of that name";
}

TEST_F(StartDesktop, AnotherUsersGuardFolderIsPassedOverEvenWithModeOwnerOnly) {
  SKIP_OR_FAIL_UNLESS_ROOT();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::path run = root_ / "run";
  fs::create_directory(run);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  env_.set("XDG_RUNTIME_DIR", run.string());
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->registrations.instance_guard_dir, data());
}

}  // namespace
}  // namespace vandrelix::desktop
