/*
 * Runs RuntimeInstanceManager against real files in a temporary folder and checks how instances
 * are created, named, renamed, deleted and shown. A test gets its manager either from build(),
 * which loads the token and registry from disk, or from with_registry(), which hands over a
 * prepared registry. Results are then compared in up to three places: the returned value, the
 * registry in memory and the stored runtime-instances.json. Process state is set by hand through
 * the phase and last_error cells; the one test that calls spawn_runtime_process expects a refusal.
 * The error keys checked here also pin the order in which the manager makes its checks.
 */
#include "manager/instance_manager.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "instances/registry.hpp"
#include "manager/runtime_start.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::manager {
namespace {

namespace fs = std::filesystem;
using support::DiagnosticCapture;
using support::Json;

// A loopback port the kernel just handed out and took back.
std::uint16_t free_port() {
  // The address starts zeroed, so bind asks for port 0 and the kernel picks a port, which
  // getsockname then reads back. The socket is closed before returning, so the number is free at
  // that moment but not reserved. Two calls may give the same port, and a caller that needs two
  // must compare them.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Folds success into the word "ok", so one string comparison covers both outcomes and a case table
// can hold either in the same column. A success loses its value here, so tests that need the value
// keep the result itself.
template <class T>
std::string key_of(const AgentResult<T>& result) {
  return result ? "ok" : result.error().key();
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own temp_ and
// no registry, token or instance folder carries over. Loops that run several cases inside one test
// have to clear the folders themselves.
class InstanceManager : public ::testing::Test {
 protected:
  // The fixture does not create this folder. A test that plants files in it before a manager
  // exists has to create it first.
  fs::path data_dir() const { return temp_ / "data"; }
  fs::path downloads() const { return temp_ / "home" / "Downloads"; }

  // HOME and XDG_CONFIG_HOME inside the test folder, so the Downloads folder is ours.
  support::Environment environment() const {
    support::Environment env;
    env.set("HOME", (temp_ / "home").native());
    env.set("XDG_CONFIG_HOME", (temp_ / "config").native());
    return env;
  }

  // An empty env stands for "use the fixture's", so an environment without variables cannot be
  // passed through here. A failed build records a test failure and returns null, which is why
  // callers check the pointer before using it when they want the test to stop cleanly.
  std::shared_ptr<RuntimeInstanceManager> build(PortRange ports = {}, support::Environment env = {}) {
    if (env.all().empty()) env = environment();
    auto built = RuntimeInstanceManager::build(data_dir(), std::move(env), ports);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().diagnostic_form());
    return built ? *built : nullptr;
  }

  // A registration laid out as the manager lays out its own.
  RuntimeInstanceRegistration registration(const std::string& id, std::uint16_t port) const {
    // FirstInstancesGetSmallestIdsPortsAndDefaultNames compares this whole value with what
    // allocate_instance stored. A field that creation starts to fill with something other than its
    // default must be filled here too, as selected_files_dir_synced is.
    RuntimeInstanceRegistration r;
    r.instance_id = id;
    r.display_name = id;
    r.port = port;
    r.data_dir = instances::instance_data_dir(data_dir(), id);
    r.cache_dir = instances::instance_cache_dir(data_dir(), id);
    r.files_dir = downloads() / id;
    r.selected_files_dir_synced = true;
    return r;
  }

  // Skips build(), so no registry file is read and the given one exists in memory alone until an
  // operation saves it; stored_registry() is meaningful only after that. The token is a dummy of
  // the same 48 characters a built one has. The template parameter lets a test put in a subclass
  // that inherits the constructor.
  template <class Manager = RuntimeInstanceManager>
  std::shared_ptr<Manager> with_registry(RuntimeInstanceRegistry registry, PortRange ports = {}) {
    return std::make_shared<Manager>(data_dir(), data_dir() / "runtime", std::string(48, 't'), std::move(registry),
                                     environment(), ports);
  }

  // Loads the file again on each call, so comparing it with registry().snapshot() shows whether a
  // change was saved as well as made in memory.
  RuntimeInstanceRegistry stored_registry() const { return instances::load_registry(data_dir()).value(); }

  vandrelix::testing::TempDir temp_;
};

// --- building -----------------------------------------------------------------------------------

TEST_F(InstanceManager, BuildTakesTheTokenAndLoadsTheRegistry) {
  auto manager = build();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->access_token().size(), 48u);
  // The file ends in a line feed that the token in memory does not have: 48 characters held, 49
  // bytes stored.
  EXPECT_EQ(paths::read_whole_file(data_dir() / "runtime-access-token").value(), manager->access_token() + "\n");
  EXPECT_EQ(manager->runtime_dir(), data_dir() / "runtime");
  EXPECT_EQ(manager->registry().snapshot(), RuntimeInstanceRegistry{});
  // Building stores the token at once but leaves an empty registry unwritten; the file first
  // appears when an instance is created.
  EXPECT_FALSE(fs::exists(data_dir() / "runtime-instances.json"));

  // Built again, it reads the same token and the instances stored meanwhile.
  ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  auto again = build();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token(), manager->access_token());
  EXPECT_EQ(again->registry().snapshot(), manager->registry().snapshot());
}

TEST_F(InstanceManager, BuildFailsOnABrokenRegistryOrAnUnstorableToken) {
  fs::create_directories(data_dir());
  // JSON cut off in the middle must stop the build. If it were taken for an empty registry, the
  // next save would replace the stored instances.
  std::ofstream(data_dir() / "runtime-instances.json") << "{\"instances\": [";
  DiagnosticCapture capture;
  auto broken = RuntimeInstanceManager::build(data_dir(), environment());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().error.key(), "agent.instance.registryBroken");

  // A plain file stands where a parent folder is needed, so the data folder cannot be created
  // whatever rights the test runs with. Permission bits would not stop a test run as root.
  std::ofstream(temp_ / "plain") << "x";
  auto no_token = RuntimeInstanceManager::build(temp_ / "plain" / "data", environment());
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().error.key(), "agent.operation.failed");
}

// --- creating -----------------------------------------------------------------------------------

TEST_F(InstanceManager, FirstInstancesGetSmallestIdsPortsAndDefaultNames) {
  auto manager = build();
  ASSERT_TRUE(manager);

  auto first = manager->allocate_instance(std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // Without a selected folder, files_dir and default_files_dir are the same path, so
  // Downloads/VX-1 appears twice.
  RuntimeInstanceView expected{"VX-1", "VX-1", InstancePhase::stopped, false,
                               (downloads() / "VX-1").native(), (downloads() / "VX-1").native(), false, std::nullopt};
  EXPECT_EQ(*first, expected);
  // The ideographic space U+3000 counts as blank along with space and tab, so nothing is left
  // after trimming and the id becomes the name. Renaming treats the same input as an error.
  auto second = manager->allocate_instance(" \t\u3000");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->instance_id, "VX-2");
  EXPECT_EQ(second->display_name, "VX-2");
  auto third = manager->allocate_instance("  Công việc ");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->display_name, "Công việc");

  for (const char* id : {"VX-1", "VX-2", "VX-3"}) {
    EXPECT_TRUE(fs::is_directory(data_dir() / id / "cache")) << id;
    EXPECT_TRUE(fs::is_directory(downloads() / id)) << id;
  }
  auto stored = stored_registry();
  EXPECT_EQ(stored, manager->registry().snapshot());
  // The first instance created became the active one, and the two created after it did not take
  // that over.
  EXPECT_EQ(stored.active_instance_id, "VX-1");
  ASSERT_EQ(stored.instances.size(), 3u);
  // With nothing deleted, ids and ports advance together from VX-1 on 63181, so the third instance
  // has 63183.
  EXPECT_EQ(stored.instances[0], registration("VX-1", 63181));
  EXPECT_EQ(stored.instances[2].port, 63183);
}

// Ids and ports are chosen separately, each the smallest one free. VX-1 and VX-3 leave VX-2 open,
// and 63181 and 63183 leave 63182 open, so the first creation takes both gaps. The next finds no
// gap and gets VX-4 on 63184. The number in an id therefore says nothing about its port: VX-3 sits
// on 63181 here. The active id still names an existing instance and stays as it is.
TEST_F(InstanceManager, FreedIdsAndPortsAreReusedSmallestFirst) {
  RuntimeInstanceRegistry registry;
  registry.active_instance_id = "VX-3";
  registry.instances = {registration("VX-3", 63181), registration("VX-1", 63183)};
  auto manager = with_registry(registry);

  auto created = manager->allocate_instance(std::nullopt);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->instance_id, "VX-2");
  EXPECT_EQ(manager->registry().find_registration("VX-2")->port, 63182);
  auto next = manager->allocate_instance(std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->instance_id, "VX-4");
  EXPECT_EQ(manager->registry().find_registration("VX-4")->port, 63184);
  EXPECT_EQ(stored_registry().active_instance_id, "VX-3");
}

TEST_F(InstanceManager, FullPortRangeIsReportedBeforeAnInvalidName) {
  // Both ends of the range belong to it, so 63181 to 63182 has room for two instances and the
  // third creation fails.
  auto manager = build(PortRange{63181, 63182});
  ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());

  EXPECT_EQ(key_of(manager->allocate_instance(std::nullopt)), "agent.instance.limitReached");
  // A name of 49 characters is invalid by itself, but the key is still the limit's: the search for
  // a free port comes before the name check.
  EXPECT_EQ(key_of(manager->allocate_instance(std::string(49, 'x'))), "agent.instance.limitReached");
  EXPECT_EQ(stored_registry().instances.size(), 2u);

  ASSERT_TRUE(manager->delete_instance("VX-1").has_value());
  auto reused = manager->allocate_instance(std::nullopt);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->instance_id, "VX-1");
  EXPECT_EQ(manager->registry().find_registration("VX-1")->port, 63181);
}

// The variable names a base folder, and each instance gets a subfolder with its id inside it, here
// files/VX-1 in place of Downloads/VX-1.
TEST_F(InstanceManager, DefaultFilesFolderComesFromTheEnvironment) {
  auto env = environment();
  env.set("ZA_RN_RUNTIME_DEFAULT_FILES_DIR", (temp_ / "files").native());
  auto manager = build({}, env);
  auto created = manager->allocate_instance(std::nullopt);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->files_dir, (temp_ / "files" / "VX-1").native());
  EXPECT_TRUE(fs::is_directory(temp_ / "files" / "VX-1"));

  for (const char* value : {"relative/files", ""}) {
    env.set("ZA_RN_RUNTIME_DEFAULT_FILES_DIR", value);
    // The value is examined when an instance is created, not when the manager is made. The manager
    // therefore exists with a bad setting, allocate_instance fails with the general key while the
    // diagnostic names the variable, and no registration is left behind.
    auto refused = std::make_shared<RuntimeInstanceManager>(data_dir(), data_dir() / "runtime", std::string(48, 't'),
                                                            RuntimeInstanceRegistry{}, env);
    DiagnosticCapture capture;
    EXPECT_EQ(key_of(refused->allocate_instance(std::nullopt)), "agent.operation.failed") << value;
    EXPECT_EQ(capture.text(),
              "[Vandrelix] invalid runtime configuration: ZA_RN_RUNTIME_DEFAULT_FILES_DIR must be an absolute path\n");
    EXPECT_TRUE(refused->registry().snapshot().instances.empty());
  }
}

TEST_F(InstanceManager, LinkPlantedAtAnInstanceFolderIsRefused) {
  struct Case {
    const char* what;
    fs::path link;
  };
  // Creation makes three folders, and a link is planted at each in turn. Creating directories
  // accepts an existing link to a directory as already done, so without a check of its own the
  // manager would put the instance's files into the link's target.
  for (const auto& c : {Case{"data", data_dir() / "VX-1"}, Case{"cache", data_dir() / "VX-1" / "cache"},
                        Case{"files", downloads() / "VX-1"}}) {
    vandrelix::testing::TempDir elsewhere;
    // remove_all deletes the link from the previous round without following it. The parent is then
    // made again, so that for the cache case VX-1 is a real folder and the link below it is what
    // gets refused.
    fs::remove_all(data_dir());
    fs::remove_all(downloads());
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere.path(), c.link);
    auto manager = with_registry({});

    EXPECT_EQ(key_of(manager->allocate_instance(std::nullopt)), "agent.instance.symlinkDir") << c.what;
    EXPECT_TRUE(manager->registry().snapshot().instances.empty()) << c.what;
    // The folder checks come before the registration is saved, so a refusal leaves no file on disk
    // either.
    EXPECT_FALSE(fs::exists(data_dir() / "runtime-instances.json")) << c.what;
  }
}

// The base for files folders is a plain file, so plain/VX-1 cannot be made. The data and cache
// folders come earlier in the order and are not rolled back, while the registration, which comes
// last, does not happen. The user sees the general key; the cause goes to a single diagnostic
// line.
TEST_F(InstanceManager, FolderThatCannotBeMadeIsAnInstanceFileError) {
  std::ofstream(temp_ / "plain") << "x";
  auto env = environment();
  env.set("ZA_RN_RUNTIME_DEFAULT_FILES_DIR", (temp_ / "plain").native());
  auto manager = build({}, env);
  DiagnosticCapture capture;

  EXPECT_EQ(key_of(manager->allocate_instance(std::nullopt)), "agent.operation.failed");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("[Vandrelix] instance file operation failed: ")) << capture.text();
  EXPECT_TRUE(fs::is_directory(data_dir() / "VX-1" / "cache")) << "folders made before the failure stay";
  EXPECT_TRUE(manager->registry().snapshot().instances.empty());
}

// Choosing an id and port and registering them has to be one step for all threads, or two of them
// could pick the same gap. Eight distinct ids in the stored file also show that no thread's save
// overwrote another's instance.
TEST_F(InstanceManager, ConcurrentCreationsNeverShareAnIdOrPort) {
  auto manager = build();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(manager->allocate_instance(std::nullopt)); });
  // Destroying the jthreads joins them, so all eight creations have finished before the file is
  // read.
  threads.clear();
  auto stored = stored_registry();
  std::set<std::string> ids;
  std::set<std::uint16_t> ports;
  for (const auto& r : stored.instances) {
    ids.insert(r.instance_id);
    ports.insert(r.port);
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(ports.size(), 8u);
  // 63181 plus 7 is 63188: eight creations took eight consecutive ports, leaving no gap.
  EXPECT_EQ(*ports.rbegin(), 63188);
}

// --- names --------------------------------------------------------------------------------------

TEST(InstanceName, Rules) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> stored;  // none: agent.instance.nameInvalid
  };
  // Length is counted in characters after trimming, not in bytes: 48 three-byte letters are 144
  // bytes and pass, 49 fail, and 2 + 48 + 2 characters with blanks at the ends are stored as 48.
  // U+0085 is both white space and a control character, so it is trimmed at the ends but refused
  // inside. U+00A0 is white space only, so it may stay inside. The NUL case gives its length
  // explicitly because a string built from the bare literal would stop after "a".
  const Case cases[] = {
      {"none", std::nullopt, "VX-7"},
      {"empty", "", "VX-7"},
      {"blanks only", " \t\r\n", "VX-7"},
      {"trimmed", "\t Tài khoản\t ", "Tài khoản"},
      {"Unicode white space at the ends", "\u3000\u00a0\u2028\u0085Tên\u205f\u0085", "Tên"},
      {"48 three-byte letters", repeat("ệ", 48), repeat("ệ", 48)},
      {"49 three-byte letters", repeat("ệ", 49), std::nullopt},
      {"48 four-byte letters", repeat("𠀋", 48), repeat("𠀋", 48)},
      {"49 four-byte letters", repeat("𠀋", 49), std::nullopt},
      {"48 after trimming", "  " + repeat("a", 48) + "  ", repeat("a", 48)},
      {"tab inside", "a\tb", std::nullopt},
      {"line feed inside", "a\nb", std::nullopt},
      {"NUL inside", std::string("a\0b", 3), std::nullopt},
      {"U+001F", "a\x1f", std::nullopt},
      {"U+007F", "a\x7f", std::nullopt},
      {"U+0085 inside", "a\u0085b", std::nullopt},
      {"U+009F", "a\u009f", std::nullopt},
      {"U+00A0 inside", "a\u00a0b", "a\u00a0b"},
      {"not UTF-8", "a\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_instance_name(c.name, "VX-7");
    if (c.stored) {
      ASSERT_TRUE(result.has_value()) << c.what;
      EXPECT_EQ(*result, *c.stored) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().key(), "agent.instance.nameInvalid") << c.what;
    }
  }
}

// Creation falls back to the id when the name is blank, but a rename must bring a real name, so
// blanks get a key of their own. The failing calls use VX-2, which exists, and VX-9, which does
// not, to show the order of the checks.
TEST_F(InstanceManager, RenameTrimsValidatesAndSaves) {
  RuntimeInstanceRegistry registry;
  registry.instances = {registration("VX-1", 63181), registration("VX-2", 63182)};
  auto manager = with_registry(registry);

  auto renamed = manager->rename_instance("VX-2", "\u3000 Bán hàng\t");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->display_name, "Bán hàng");
  EXPECT_EQ(stored_registry().instances[1].display_name, "Bán hàng");

  EXPECT_EQ(key_of(manager->rename_instance("VX-2", " \t ")), "agent.instance.nameRequired");
  // VX-9 does not exist, yet the blank name is what gets reported: the name is checked before the
  // instance is looked up. With a valid name the same id gives the not-found error below.
  EXPECT_EQ(key_of(manager->rename_instance("VX-9", " ")), "agent.instance.nameRequired");
  EXPECT_EQ(key_of(manager->rename_instance("VX-2", "a\tb")), "agent.instance.nameInvalid");
  EXPECT_EQ(key_of(manager->rename_instance("VX-2", std::string(49, 'x'))), "agent.instance.nameInvalid");
  auto missing = manager->rename_instance("VX-9", "Tên");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), support::instance_not_found("VX-9"));
  // None of the refused renames touched the name set by the successful one.
  EXPECT_EQ(manager->registry().find_registration("VX-2")->display_name, "Bán hàng");
}

// --- deleting -----------------------------------------------------------------------------------

TEST_F(InstanceManager, DeleteChecksLastOneBeforeTheLookup) {
  auto manager = build();
  // An empty registry gives the same answer as one with a single instance: the check is whether at
  // least two are registered, not whether this id is the last.
  EXPECT_EQ(key_of(manager->delete_instance("VX-1")), "agent.instance.lastOne");
  ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  EXPECT_EQ(key_of(manager->delete_instance("VX-1")), "agent.instance.lastOne");
  // With one instance left, an unknown id is also answered with lastOne, since the count is
  // checked first. Once there are two, the same id gives not found.
  EXPECT_EQ(key_of(manager->delete_instance("VX-9")), "agent.instance.lastOne");

  ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  auto missing = manager->delete_instance("VX-9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), support::instance_not_found("VX-9"));
  // Ids are compared exactly, so a different letter case names no instance.
  EXPECT_EQ(key_of(manager->delete_instance("vx-1")), "agent.instance.notFound");
  EXPECT_EQ(stored_registry().instances.size(), 2u);
}

// Deletion removes what belongs to the instance, its data folder with the cache inside, and leaves
// both places that may hold the user's own files: the default folder and the selected one. Because
// ids are reused, a later VX-2 gets the same default folder and finds the old files there.
TEST_F(InstanceManager, DeleteRemovesTheDataFolderButNeverTheFilesFolders) {
  auto manager = build();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  fs::path selected = temp_ / "chosen";
  fs::create_directories(selected);
  std::ofstream(selected / "report.xlsx") << "r";
  ASSERT_TRUE(manager->registry().update_registration("VX-2", [&](auto& r) { r.selected_files_dir = selected; }));
  std::ofstream(downloads() / "VX-2" / "photo.png") << "p";
  std::ofstream(data_dir() / "VX-2" / "cache" / "blob") << "b";
  // A link inside the data folder goes with the folder; what it points at stays.
  fs::create_directory_symlink(selected, data_dir() / "VX-2" / "link");

  ASSERT_TRUE(manager->delete_instance("VX-2").has_value());

  EXPECT_FALSE(fs::exists(data_dir() / "VX-2"));
  EXPECT_TRUE(fs::exists(downloads() / "VX-2" / "photo.png"));
  EXPECT_TRUE(fs::exists(selected / "report.xlsx"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "VX-1" / "cache"));
  auto stored = stored_registry();
  ASSERT_EQ(stored.instances.size(), 1u);
  EXPECT_EQ(stored.instances[0].instance_id, "VX-1");
}

TEST_F(InstanceManager, DeleteMovesTheActiveIdToTheFirstRemaining) {
  RuntimeInstanceRegistry registry;
  registry.active_instance_id = "VX-2";
  // The list is deliberately out of id order. Deleting VX-3, which is not active, leaves VX-2
  // active; deleting VX-2 then moves the active id to the first entry still in the list, VX-1.
  registry.instances = {registration("VX-2", 63182), registration("VX-1", 63181), registration("VX-3", 63183)};
  auto manager = with_registry(registry);

  ASSERT_TRUE(manager->delete_instance("VX-3").has_value());
  EXPECT_EQ(stored_registry().active_instance_id, "VX-2");
  ASSERT_TRUE(manager->delete_instance("VX-2").has_value());
  EXPECT_EQ(stored_registry().active_instance_id, "VX-1");
  EXPECT_EQ(manager->registry().snapshot().active_instance_id, "VX-1");
}

// The path to delete comes from the registration, so it must be checked before a recursive
// removal. Paths outside the data folder, the data folder itself in either spelling, a relative
// path, the root and a link are refused. A folder that is already gone does not block deletion,
// since otherwise its registration could not be removed.
TEST_F(InstanceManager, DeleteChecksTheDataFolderBeforeRemovingIt) {
  vandrelix::testing::TempDir outside;
  fs::create_directories(outside / "VX-2");
  std::ofstream(outside / "VX-2" / "keep") << "k";

  struct Case {
    const char* what;
    fs::path data_dir;
    std::function<void(const fs::path&)> prepare;
    std::string key;
  };
  const Case cases[] = {
      {"outside the data folder", outside / "VX-2", [](const fs::path&) {}, "agent.instance.deleteRefused"},
      {"the data folder itself", data_dir(), [](const fs::path&) {}, "agent.instance.deleteRefused"},
      {"the data folder with a dot", data_dir() / ".", [](const fs::path&) {}, "agent.instance.deleteRefused"},
      {"relative", "VX-2", [](const fs::path&) {}, "agent.instance.deleteRefused"},
      {"the root", "/", [](const fs::path&) {}, "agent.instance.deleteRefused"},
      {"a link", data_dir() / "VX-2",
       [&](const fs::path& dir) { fs::create_directory_symlink(outside / "VX-2", dir); }, "agent.instance.deleteRefused"},
      {"missing", data_dir() / "VX-2", [](const fs::path&) {}, "ok"},
      {"a plain file", data_dir() / "VX-2", [](const fs::path& dir) { std::ofstream(dir) << "f"; }, "ok"},
      {"written with a trailing slash", data_dir() / "VX-2" / "",
       [](const fs::path& dir) { fs::create_directories(dir / "cache"); }, "ok"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    // Runs after the data folder has been made anew, because the link and the plain file need an
    // existing parent, and before the manager exists.
    c.prepare(c.data_dir);
    RuntimeInstanceRegistry registry;
    registry.instances = {registration("VX-1", 63181), registration("VX-2", 63182)};
    registry.instances[1].data_dir = c.data_dir;
    auto manager = with_registry(registry);

    EXPECT_EQ(key_of(manager->delete_instance("VX-2")), c.key) << c.what;
    // A refusal keeps both registrations, so the instance is still listed; a success leaves one.
    EXPECT_EQ(manager->registry().snapshot().instances.size(), c.key == "ok" ? 1u : 2u) << c.what;
    EXPECT_TRUE(fs::exists(outside / "VX-2" / "keep")) << c.what;
    // Catches the two cases whose path is the data folder itself, where a removal would take every
    // instance with it.
    EXPECT_TRUE(fs::is_directory(data_dir())) << c.what;
  }
  // Each round clears the data folder first, so this speaks for the last case alone: the spelling
  // with a trailing slash really removed the folder.
  EXPECT_FALSE(fs::exists(data_dir() / "VX-2"));
}

// "VX-2/" and "VX-2/." pass the registry's comparison but name what a link there points at: the
// paths kept after loading must name the link itself, so every link check sees it.
TEST_F(InstanceManager, StoredSlashFormsOfALinkedFolderNeverReachItsTarget) {
  for (const std::string form : {"/", "/."}) {
    fs::remove_all(temp_.path());
    vandrelix::testing::TempDir outside;
    fs::create_directories(outside / "data");
    std::ofstream(outside / "data" / "keep") << "k";
    fs::create_directories(outside / "files");
    fs::create_directories(data_dir() / "VX-1");
    fs::create_directory_symlink(outside / "data", data_dir() / "VX-2");
    fs::create_directories(temp_ / "files");
    fs::create_directory_symlink(outside / "files", temp_ / "files" / "VX-1");

    // Writes a stored entry whose three paths all end in the given form, for example data/VX-2/.
    // and data/VX-2/cache/. for the second one. It goes through the file because the paths are
    // brought into their plain form on loading, a step with_registry() would skip.
    auto stored = [&](const std::string& id, std::uint16_t port, const fs::path& files) {
      std::string dir = (data_dir() / id).native();
      return Json{{"instance_id", id},        {"display_name", id},
                  {"port", port},             {"data_dir", dir + form},
                  {"cache_dir", dir + "/cache" + form}, {"files_dir", files.native() + form}};
    };
    // Each start tests its port first: ports no other test holds.
    std::uint16_t ports[] = {free_port(), free_port()};
    while (ports[1] == ports[0]) ports[1] = free_port();
    Json file = {{"instances", {stored("VX-1", ports[0], temp_ / "files" / "VX-1"),
                                stored("VX-2", ports[1], temp_ / "files" / "VX-2")}}};
    ASSERT_TRUE(paths::write_file_atomically(data_dir() / "runtime-instances.json", file.dump()).has_value());
    // The kernel gives out the two ports in no particular order, so the range is spanned from the
    // smaller to the larger.
    auto manager = build({std::min(ports[0], ports[1]), std::max(ports[0], ports[1])});
    ASSERT_NE(manager, nullptr);
    auto registry = manager->registry().snapshot();
    // Path comparison goes element by element, so a path that kept its trailing slash or dot would
    // not be equal to this one.
    EXPECT_EQ(registry.instances[1].data_dir, data_dir() / "VX-2") << form;
    EXPECT_EQ(registry.instances[1].cache_dir, data_dir() / "VX-2" / "cache") << form;

    DiagnosticCapture capture;
    // A start refuses the linked data folder before anything is written through it ...
    auto second = manager->get_or_create_runtime(registry.instances[1]);
    ASSERT_TRUE(second.has_value());
    auto started = spawn_runtime_process(*second);
    ASSERT_FALSE(started.has_value()) << form;
    EXPECT_EQ(describe_runtime_error(started.error()),
              "local Runtime operation failed: Runtime directory cannot be a symbolic link: " +
                  (data_dir() / "VX-2").native())
        << form;
    // ... and the linked files folder likewise.
    auto first = manager->get_or_create_runtime(registry.instances[0]);
    ASSERT_TRUE(first.has_value());
    started = spawn_runtime_process(*first);
    ASSERT_FALSE(started.has_value()) << form;
    EXPECT_EQ(describe_runtime_error(started.error()),
              "local Runtime operation failed: Runtime directory cannot be a symbolic link: " +
                  (temp_ / "files" / "VX-1").native())
        << form;

    // Deleting refuses the link and leaves what it points at.
    EXPECT_EQ(key_of(manager->delete_instance("VX-2")), "agent.instance.deleteRefused") << form;
    EXPECT_TRUE(fs::exists(outside / "data" / "keep")) << form;
    // One entry means keep is still alone: neither start nor deletion created a cache or anything
    // else through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "data"), fs::directory_iterator{}), 1) << form;
    EXPECT_TRUE(fs::is_empty(outside / "files")) << form;
  }
}

// Replaces just the stop step of a deletion with one that fails, so the rest of delete_instance
// runs as usual. It sets the phase itself because the test reads that phase afterwards.
class FailingStop : public RuntimeInstanceManager {
 public:
  using RuntimeInstanceManager::RuntimeInstanceManager;

 protected:
  AgentResult<void> stop_runtime_for_delete(RuntimeProcess& process) override {
    process.phase.set(InstancePhase::error);
    return support::agent_failure("agent.operation.failed");
  }
};

// Stopping comes before the registration and the folder are removed, so a failure there leaves
// everything in place and the deletion can be tried again. Since VX-2 stays registered, VX-1 is
// not the last one and can be deleted; it succeeds even with this class because it has no process
// to stop.
TEST_F(InstanceManager, FailedStopKeepsTheProcessTheRegistrationAndTheFolder) {
  RuntimeInstanceRegistry registry;
  registry.instances = {registration("VX-1", 63181), registration("VX-2", 63182)};
  fs::create_directories(data_dir() / "VX-2" / "cache");
  auto manager = with_registry<FailingStop>(registry);
  auto process = manager->get_or_create_runtime(registration("VX-2", 63182)).value();

  EXPECT_EQ(key_of(manager->delete_instance("VX-2")), "agent.operation.failed");
  EXPECT_EQ(manager->find_runtime("VX-2"), process) << "a later stop must still find the child";
  EXPECT_EQ(manager->instance_phase("VX-2"), InstancePhase::error);
  EXPECT_TRUE(manager->registry().find_registration("VX-2").has_value());
  EXPECT_TRUE(fs::is_directory(data_dir() / "VX-2" / "cache"));

  // An instance without a process is not stopped at all.
  EXPECT_TRUE(manager->delete_instance("VX-1").has_value());
}

// While an id exists, asking for its process returns the same object. Deletion must drop that
// object, because the id is handed out again and the new instance would otherwise start with the
// old one's phase and error.
TEST_F(InstanceManager, DeletedAndRecreatedIdGetsAFreshProcess) {
  auto manager = build();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  auto registration = manager->registry().find_registration("VX-2").value();
  auto first = manager->get_or_create_runtime(registration).value();
  EXPECT_EQ(manager->get_or_create_runtime(registration).value(), first);

  ASSERT_TRUE(manager->delete_instance("VX-2").has_value());
  EXPECT_EQ(manager->find_runtime("VX-2"), nullptr);
  ASSERT_TRUE(manager->allocate_instance(std::nullopt).has_value());
  auto second = manager->get_or_create_runtime(manager->registry().find_registration("VX-2").value()).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->phase.get(), InstancePhase::stopped);
}

// --- views --------------------------------------------------------------------------------------

TEST_F(InstanceManager, ViewsReadTheProcessCells) {
  RuntimeInstanceRegistry registry;
  registry.instances = {registration("VX-1", 63181), registration("VX-2", 63182), registration("VX-3", 63183)};
  registry.instances[1].selected_files_dir = temp_ / "chosen";
  registry.instances[1].desired_running = true;
  auto manager = with_registry(registry);

  // Views, listings and phase queries never make a process.
  EXPECT_EQ(manager->instance_phase("VX-2"), InstancePhase::stopped);
  EXPECT_EQ(manager->list_instances().instances.size(), 3u);
  EXPECT_EQ(manager->find_runtime("VX-2"), nullptr);
  EXPECT_TRUE(manager->running_instances().empty());

  auto process = manager->get_or_create_runtime(registry.instances[1]).value();
  process->phase.set(InstancePhase::running);
  // The cell holds the whole error, while the view carries its text, so the expected value below
  // is built from the same key.
  process->last_error.set(support::make_agent_error("agent.startup.lowMemory"));
  manager->get_or_create_runtime(registry.instances[2]).value()->phase.set(InstancePhase::starting);

  auto view = manager->instance_view_by_id("VX-2").value();
  EXPECT_EQ(view.phase, InstancePhase::running);
  EXPECT_TRUE(view.desired_running);
  // The selected folder takes the place of files_dir, while default_files_dir keeps showing where
  // the files would go without a selection.
  EXPECT_EQ(view.files_dir, (temp_ / "chosen").native());
  EXPECT_EQ(view.default_files_dir, (downloads() / "VX-2").native());
  EXPECT_EQ(view.last_error, support::make_agent_error("agent.startup.lowMemory").text());
  EXPECT_FALSE(view.files_dir_unavailable);
  EXPECT_EQ(manager->instance_phase("VX-3"), InstancePhase::starting);
  EXPECT_EQ(manager->instance_view_for(registry.instances[0]).last_error, std::nullopt);

  auto running = manager->running_instances();
  // VX-3 is starting and VX-1 has no process, so VX-2 alone counts as running. The result is
  // decided by the phase cell, not by desired_running.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], registry.instances[1]);

  auto missing = manager->instance_view_by_id("VX-9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), support::instance_not_found("VX-9"));
}

TEST_F(InstanceManager, FilesFolderIsUnavailableOnlyWhenRunningWithASelection) {
  struct Case {
    InstancePhase phase;
    bool selected;
    bool reported;
    bool unavailable;
  };
  // The view shows the flag when three things hold together: the phase is running, a folder is
  // selected and the folder was reported unavailable. The first row has all three, and each later
  // row drops one of them.
  const Case cases[] = {
      {InstancePhase::running, true, true, true},    {InstancePhase::running, false, true, false},
      {InstancePhase::running, true, false, false},  {InstancePhase::starting, true, true, false},
      {InstancePhase::stopped, true, true, false},   {InstancePhase::error, true, true, false},
  };
  for (const auto& c : cases) {
    RuntimeInstanceRegistry registry;
    registry.instances = {registration("VX-1", 63181)};
    if (c.selected) registry.instances[0].selected_files_dir = temp_ / "chosen";
    auto manager = with_registry(registry);
    manager->get_or_create_runtime(registry.instances[0]).value()->phase.set(c.phase);
    manager->set_files_dir_unavailable("VX-1", c.reported);
    EXPECT_EQ(manager->instance_view_by_id("VX-1")->files_dir_unavailable, c.unavailable)
        << instance_phase_name(c.phase) << " selected=" << c.selected << " reported=" << c.reported;
  }

  // The set outlives the process: a deleted instance's entry stays.
  auto manager = with_registry({});
  // VX-4 is not registered, yet its entry can be set and read back: the entries are kept by id and
  // need neither a registration nor a process.
  manager->set_files_dir_unavailable("VX-4", true);
  EXPECT_TRUE(manager->is_files_dir_unavailable("VX-4"));
  manager->set_files_dir_unavailable("VX-4", false);
  EXPECT_FALSE(manager->is_files_dir_unavailable("VX-4"));
}

TEST_F(InstanceManager, ViewJsonHasItsMembersInOrder) {
  RuntimeInstanceView view{"VX-1", "Tên \"1\"", InstancePhase::updating, true, "/f/a", "/f/b", false, std::nullopt};
  // Comparing the dumped text rather than parsed values also fixes the order of the members and
  // shows that an absent last_error is written as null, not left out.
  EXPECT_EQ(instance_view_json(view).dump(),
            R"({"instance_id":"VX-1","display_name":"Tên \"1\"","phase":"updating","desired_running":true,)"
            R"("files_dir":"/f/a","default_files_dir":"/f/b","files_dir_unavailable":false,"last_error":null})");
  view.last_error = "zarn-msg:{\"key\":\"agent.startup.failed\"}";
  // An error text that itself contains JSON stays one string and is not unfolded into an object.
  EXPECT_EQ(instance_view_json(view)["last_error"], "zarn-msg:{\"key\":\"agent.startup.failed\"}");

  const std::pair<InstancePhase, const char*> names[] = {
      {InstancePhase::stopped, "stopped"}, {InstancePhase::starting, "starting"}, {InstancePhase::running, "running"},
      {InstancePhase::stopping, "stopping"}, {InstancePhase::updating, "updating"}, {InstancePhase::error, "error"}};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // Ties each phase to its number from 0 to 5, so a phase inserted in the middle fails here. One
    // added at the end needs its own row to be covered.
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(instance_phase_name(names[i].first), names[i].second);
  }
}

TEST_F(InstanceManager, ViewPathsAreLossyText) {
  RuntimeInstanceRegistry registry;
  registry.instances = {registration("VX-1", 63181)};
  // The literal is split because b, a and d are hex digits: written in one piece, the escape would
  // run on to the end. The byte 0xFF cannot occur in UTF-8, so the view shows U+FFFD in its place
  // while the registration keeps the real path.
  registry.instances[0].files_dir = "/files/\xff" "bad";
  auto manager = with_registry(registry);
  EXPECT_EQ(manager->instance_view_by_id("VX-1")->files_dir, "/files/\uFFFDbad");
}

TEST_F(InstanceManager, ListingOfAnEmptyRegistry) {
  auto manager = build();
  auto listing = manager->list_instances();
  EXPECT_TRUE(listing.instances.empty());
  EXPECT_FALSE(listing.runtime_installed);
  EXPECT_EQ(listing.runtime_version, std::nullopt);
}

TEST_F(InstanceManager, ListingAsksTheRuntimeFolderAndTheProgramFolderEveryTime) {
  fs::path program = temp_ / "program";
  auto manager = RuntimeInstanceManager::build(data_dir(), environment(), {}, {}, program).value();
  fs::path runtime = data_dir() / "runtime";

  auto touch = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  };
  // The file holds a single "x", so the runtime counts as installed by the file's presence;
  // nothing is run to find out.
  touch(runtime / "current" / "bin" / "vandrelix-core.exe");
  // version is null, so the listing falls back to latest_version, 2.0.1.
  std::ofstream(runtime / "installation.json") << R"({"version":null,"latest_version":"2.0.1"})";
  auto listing = manager->list_instances();
  EXPECT_TRUE(listing.runtime_installed);
  EXPECT_EQ(listing.runtime_version, "2.0.1");

  // A runtime beside the program takes its version from the installed patch.
  touch(program / "runtime" / "vandrelix-core" / "vandrelix-core.exe");
  // The installation record still says 2.0.1, so this also shows that the runtime beside the
  // program takes precedence. The same manager gives a new answer, which means the first listing
  // was not kept.
  EXPECT_EQ(manager->list_instances().runtime_version, "1.0.0");

  fs::remove_all(runtime / "current");
  fs::remove_all(program / "runtime");
  listing = manager->list_instances();
  // Whether a runtime is installed and which version is reported come from different places: with
  // both programs gone the record remains, so a version can appear without an installed runtime.
  EXPECT_FALSE(listing.runtime_installed);
  EXPECT_EQ(listing.runtime_version, "2.0.1");
}

}  // namespace
}  // namespace vandrelix::manager
