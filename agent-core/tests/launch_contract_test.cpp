/*
 * Exercises how a runtime instance is prepared for launch, against real files in a temporary
 * folder and without starting a process. The first group covers the signed binding file, the
 * installed manifest and the line that hands over a key. The second builds small program, runtime
 * and project folders and checks which of the competing ways to start the runtime wins, then
 * compares its command, working folder and environment exactly. The last goes from a manager and a
 * registration to the launch description. Later fixtures build on the first one's folder, so its
 * setup must run before theirs.
 */
#include "manager/launch_contract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>

#include "manager/instance_manager.hpp"
#include "patch/installed_version.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"

namespace vandrelix::manager {
namespace {

namespace fs = std::filesystem;

// 48 characters, 26 lower-case and 22 upper-case, so above the minimum of 32. The digest expected
// in the binding file test belongs to exactly this text; changing a letter here means computing
// the expected values there again.
constexpr std::string_view token48 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";

// Gives each test an empty folder of its own and removes it afterwards, so files left by one case
// cannot decide the result of another.
class LaunchContractTest : public ::testing::Test {
 protected:
  // Process id and random number together keep test processes that run side by side, or a folder
  // left by an aborted run, from sharing a path.
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() /
              ("vandrelix-launch-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the tests that plant
  // links can rely on it for their cleanup.
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& path) { return paths::read_whole_file(path).value(); }

  fs::path folder_;
};

// Writes the same binding twice and compares whole files, so spacing, field order and the lack of
// a final line feed are all part of what is checked. The second write starts from a file with mode
// 0644 and has to end at 0600 with the same bytes, which rules out a time or random part in the
// record.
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
  // The mask drops the file type bits that st_mode also carries; only the permission bits are
  // compared.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An old file of looser mode is replaced; the same id and token give the same bytes.
  ::chmod(written->c_str(), 0644);
  ASSERT_TRUE(write_agent_binding(data, "VX-12", token48).has_value());
  EXPECT_EQ(read(*written), expected);
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The slash binds tighter than +=, so the process id is appended to the file name and does not
  // become a path part of its own. The check shows that no temporary file of that name stays
  // behind after a successful write.
  EXPECT_FALSE(fs::exists(data / ".vandrelix-agent-binding.tmp-" += std::to_string(::getpid())));
}

// Pairs each bad id with a token of valid length, and the short token with a valid id, so just one
// rule can cause each refusal.
TEST_F(LaunchContractTest, RefusesBadIdsAndShortTokensBeforeCreatingAnything) {
  struct Case {
    std::string id;
    std::string token;
    std::string message;
  };
  const std::string token32(32, 't');
  // The limits are approached from outside: 65 characters is one above the longest accepted id and
  // 31 is one below the shortest accepted token. The id ending in \xc3\xa9 holds a letter outside
  // ASCII, encoded as two bytes.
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
    // The cases share one path on purpose. A refusal must come before the folder is created, so
    // the path still has to be absent after each of them.
    fs::path data = folder_ / "never";
    auto written = write_agent_binding(data, c.id, c.token);
    ASSERT_FALSE(written.has_value()) << c.id;
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(written.error(), std::errc::invalid_argument);
    // The text shown to a reader must be the bare message, with nothing added by the general
    // description of I/O errors.
    EXPECT_EQ(support::describe_io_error(written.error()), c.message);
    EXPECT_FALSE(fs::exists(data)) << c.id;
  }
  // The widest accepted forms.
  EXPECT_TRUE(write_agent_binding(folder_ / "a", std::string(64, 'a'), token32).has_value());
  // Underscore and hyphen are accepted after the first character, while the cases above refuse
  // both at the start. The token here has exactly 32 characters, the lower limit.
  EXPECT_TRUE(write_agent_binding(folder_ / "b", "a_-Z9", token32).has_value());
}

// Tries a link in two places, first as the data folder and then as the binding file inside a real
// folder. In both the write must fail and leave the link's target as it was.
TEST_F(LaunchContractTest, RefusesLinkedDataFolderAndLinkedBindingFile) {
  fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);

  fs::path linked_data = folder_ / "linked";
  fs::create_directory_symlink(elsewhere, linked_data);
  auto written = write_agent_binding(linked_data, "VX-1", token48);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Runtime data directory cannot be a symbolic link");
  // An empty target shows that the refusal came before a binding or temporary file was written
  // through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::path data = folder_ / "VX-2";
  fs::create_directories(data);
  fs::path target = elsewhere / "victim";
  std::ofstream(target) << "keep";
  // The link has the exact name of the binding file, so a write that followed it would overwrite
  // "keep" in the other folder. Replacing the link with a fresh file is not accepted either, which
  // the last check of this test covers.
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
  // The parent of the wanted folder is a regular file, so creating the folder fails in the file
  // system and not in the contract's own checks. Callers can still compare the error with a
  // standard error code.
  auto written = write_agent_binding(file / "VX-1", "VX-1", token48);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::not_a_directory);
}

// Covers two accepted shapes: an object, where "version" goes before "latest_version", and an
// array of exactly two entries, where the first that is not null counts. For example [null,
// "2.1.0"] gives 2.1.0, while arrays of one or three entries give nothing.
TEST_F(LaunchContractTest, InstalledManifestNamesTheVersionOrNothing) {
  struct Case {
    // No value here means that the file is not written at all, which differs from a file whose
    // content is refused.
    std::optional<std::string> file;
    std::optional<std::string> version;
  };
  // An empty version string is a result of its own and does not fall back to the next field,
  // whereas null does. Malformed JSON gives no version even when a readable version stands before
  // the error.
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
    // A fresh numbered folder per case keeps the manifest of an earlier case from being read when
    // the current one has no file.
    fs::path runtime = folder_ / std::to_string(n++);
    fs::create_directories(runtime);
    // Binary mode keeps the bytes as listed, which matters for the case that begins with a
    // byte-order mark.
    if (c.file) std::ofstream(runtime / "installation.json", std::ios::binary) << *c.file;
    auto manifest = read_installed_manifest(runtime);
    // Two failures end in the same empty result: the manifest could not be read, or it was read
    // but names no version.
    std::optional<std::string> version = manifest ? manifest_version_text(*manifest) : std::nullopt;
    EXPECT_EQ(version, c.version) << c.file.value_or("(no file)");
  }
}

TEST(KeyHandOffLine, IsPrefixHexAndLineFeed) {
  std::array<std::uint8_t, 32> key{};
  // Byte i is i * 8 + 15 cut to eight bits: the first is 0f, the second 17, and the last is 248 +
  // 15 = 263, which wraps to 07. The first and last values need a leading zero in hex, so missing
  // padding would show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 8 + 0x0f);
  std::string line = key_hand_off_line(key);
  // 10 characters of prefix with its space, 64 hex digits for 32 bytes and one line feed make 75.
  EXPECT_EQ(line.size(), 75u);
  EXPECT_EQ(line,
            "ZARNKEY 1 0f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff07\n");
}

// Builds the expected line from the derived key with the general function, so no key text has to
// stand in the test.
TEST(KeyHandOffLine, BundleKeyLineCarriesTheBuiltInBundleKey) {
  support::SecretText line = bundle_key_line();
  ASSERT_EQ(line.size(), 75u);
  EXPECT_TRUE(line.view().starts_with("ZARNKEY 1 "));
  EXPECT_EQ(line.view().back(), '\n');
  EXPECT_EQ(line.view(), key_hand_off_line(patch::derive_bundle_key().bytes()));
}

// ---- which way starts the runtime ----

// A program folder, a runtime folder and an environment of the test's own, so nothing beside the
// test binary or in the test's environment decides what is found.
class RuntimeWayTest : public LaunchContractTest {
 protected:
  // The base setup has to come first because the paths below start from folder_. PATH is set to a
  // known value, and current_dir is the folder from which a relative developer project is
  // resolved.
  void SetUp() override {
    LaunchContractTest::SetUp();
    program_dir_ = folder_ / "program";
    runtime_dir_ = folder_ / "data" / "runtime";
    fs::create_directories(program_dir_);
    fs::create_directories(runtime_dir_);
    location_.program_dir = program_dir_;
    location_.environment.set("PATH", "/usr/bin:/bin");
    location_.current_dir = folder_;
  }

  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  void install_native() { touch(core_exe_path(runtime_dir_)); }
  // Passing false leaves Java without its archive, the half-installed state that must not count as
  // a runtime.
  void install_java(bool with_jar = true) {
    touch(java_exe_path(runtime_dir_));
    if (with_jar) touch(runtime_jar_path(runtime_dir_));
  }
  // Only names the path and creates nothing, so a test can put a file, a link or a folder there.
  fs::path beside_exe() const { return program_dir_ / "runtime" / "vandrelix-core" / "vandrelix-core.exe"; }
  // Creates the project but does not select it; a test still has to set the environment variable
  // to its path.
  fs::path dev_project() {
    fs::path project = folder_ / "project";
    touch(project / "pom.xml");
    return project;
  }

  // Gathers the command and the working folder, which come from separate functions, so that one
  // look at a state can be compared as a whole.
  struct Seen {
    RuntimeWay way;
    std::vector<std::string> argv;  // the program, then the arguments
    fs::path working_dir;
    std::optional<std::string> path_value;
  };
  // Uses EXPECT and an early return because ASSERT needs a function returning void. Without the
  // return, a failed build would be read as if it held a command.
  Seen seen() const {
    auto command = build_runtime_command(location_, runtime_dir_);
    EXPECT_TRUE(command.has_value());
    if (!command) return {};
    Seen s{command->way, {command->program.native()}, runtime_working_dir(location_, runtime_dir_),
           command->path_value};
    s.argv.insert(s.argv.end(), command->arguments.begin(), command->arguments.end());
    return s;
  }

  fs::path program_dir_;
  fs::path runtime_dir_;
  RuntimeLocation location_;
};

const std::vector<std::string> maven_arguments = {
    "-q", "-B", "-DskipTests", "-Dexec.mainClass=b.App", "-Dexec.cleanupDaemonThreads=false",
    "-Dexec.classpathScope=test", "compile", "exec:java"};

// Installs the ways from lowest to highest rank and removes none, so each step proves that the new
// one wins over those already present: Java, then native, then beside the program, then the
// developer project.
TEST_F(RuntimeWayTest, EachWayHasItsExactCommandAndWorkingFolder) {
  EXPECT_FALSE(runtime_available(location_, runtime_dir_));

  // Java alone, with its eleven options and the archive.
  install_java();
  EXPECT_TRUE(runtime_available(location_, runtime_dir_));
  Seen java = seen();
  EXPECT_EQ(java.way, RuntimeWay::installed_java);
  // Order counts as well as content: the Java launcher takes options before -jar, and whatever
  // follows the archive would go to the application as its arguments.
  EXPECT_EQ(java.argv, (std::vector<std::string>{
                           java_exe_path(runtime_dir_).native(), "-XX:+UseG1GC", "-XX:InitialRAMPercentage=10.0",
                           "-XX:MaxRAMPercentage=60.0", "-XX:MaxGCPauseMillis=200", "-XX:+ParallelRefProcEnabled",
                           "-XX:+UseStringDeduplication", "-XX:+ExitOnOutOfMemoryError", "-Djava.awt.headless=true",
                           "-Dfile.encoding=UTF-8", "-Dsun.jnu.encoding=UTF-8", "--enable-native-access=ALL-UNNAMED",
                           "-jar", runtime_jar_path(runtime_dir_).native()}));
  EXPECT_EQ(java.working_dir, runtime_dir_ / "current");
  // No value means that the command brings no PATH of its own, and the child then keeps the
  // inherited one.
  EXPECT_EQ(java.path_value, std::nullopt);
  EXPECT_EQ(runtime_program(location_, runtime_dir_), java_exe_path(runtime_dir_));

  // The native runtime wins over Java, with no arguments.
  install_native();
  Seen native = seen();
  EXPECT_EQ(native.way, RuntimeWay::installed_native);
  EXPECT_EQ(native.argv, std::vector<std::string>{core_exe_path(runtime_dir_).native()});
  EXPECT_EQ(native.working_dir, runtime_dir_ / "current");
  EXPECT_EQ(runtime_program(location_, runtime_dir_), core_exe_path(runtime_dir_));

  // The runtime beside the program wins over both; with no tool folder it gets no PATH.
  touch(beside_exe());
  Seen beside = seen();
  EXPECT_EQ(beside.way, RuntimeWay::beside_program);
  EXPECT_EQ(beside.argv, std::vector<std::string>{beside_exe().native()});
  EXPECT_EQ(beside.working_dir, beside_exe().parent_path());
  EXPECT_EQ(beside.path_value, std::nullopt);
  EXPECT_EQ(runtime_program(location_, runtime_dir_), beside_exe());

  // A developer project wins over everything; Maven is "mvn" unless named.
  location_.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", dev_project().native());
  Seen dev = seen();
  EXPECT_EQ(dev.way, RuntimeWay::developer_project);
  std::vector<std::string> expected = {"mvn"};
  expected.insert(expected.end(), maven_arguments.begin(), maven_arguments.end());
  EXPECT_EQ(dev.argv, expected);
  EXPECT_EQ(dev.working_dir, folder_ / "project");
  EXPECT_EQ(runtime_program(location_, runtime_dir_), "mvn");

  // The value contains a space and something that looks like an option. Both must stay in the
  // first element of argv, followed by the same Maven arguments as before.
  location_.environment.set("ZA_RN_MAVEN_COMMAND", "/opt/maven tools/bin/mvn -X");
  expected[0] = "/opt/maven tools/bin/mvn -X";  // taken whole, never split
  EXPECT_EQ(seen().argv, expected);
}

// Tries each half of the Java runtime alone. The error has to carry the folder that was searched,
// as well as map to the key for a runtime that is not installed.
TEST_F(RuntimeWayTest, NothingInstalledOrHalfAJavaRuntimeIsNotInstalled) {
  for (bool with_jar : {false, true}) {
    // Clears the half left by the previous pass; otherwise the second pass would complete it to a
    // full Java runtime. On the first pass there is nothing to remove, which remove_all accepts.
    fs::remove_all(runtime_dir_ / "current");
    if (with_jar) {
      touch(runtime_jar_path(runtime_dir_));  // the archive without Java
    } else {
      install_java(false);  // Java without the archive
    }
    EXPECT_FALSE(runtime_available(location_, runtime_dir_));
    auto command = build_runtime_command(location_, runtime_dir_);
    ASSERT_FALSE(command.has_value());
    // get_if returns null when the error holds another kind, so the assertion must stand before
    // missing->path is read.
    auto* missing = std::get_if<RuntimeNotInstalled>(&command.error());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->path, runtime_dir_ / "current");
    EXPECT_EQ(map_runtime_error(command.error()).key(), "agent.runtime.notInstalled");
  }
  // A folder where the native runtime should be is not a runtime.
  fs::create_directories(core_exe_path(runtime_dir_));
  EXPECT_FALSE(runtime_available(location_, runtime_dir_));
}

// Moves one project through its states: no pom.xml, a folder of that name, a regular file, and
// then the same project reached through a link. Only the last two give a project, and both give
// the same canonical path.
TEST_F(RuntimeWayTest, DeveloperProjectOnlyWithAPomFile) {
  fs::path project = folder_ / "project";
  fs::create_directories(project);
  // A relative value, resolved against location_.current_dir, which the fixture sets to folder_,
  // and not against the folder the test binary runs in.
  location_.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", "project");

  EXPECT_EQ(dev_project_dir(location_), std::nullopt) << "no pom.xml";
  fs::create_directories(project / "pom.xml");
  EXPECT_EQ(dev_project_dir(location_), std::nullopt) << "a folder named pom.xml";
  fs::remove(project / "pom.xml");
  touch(project / "pom.xml");
  // Relative to the agent's working folder, resolved through links.
  EXPECT_EQ(dev_project_dir(location_), fs::canonical(project));
  fs::create_directory_symlink(project, folder_ / "linked-project");
  location_.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", (folder_ / "linked-project").native());
  EXPECT_EQ(dev_project_dir(location_), fs::canonical(project));
  EXPECT_EQ(runtime_working_dir(location_, runtime_dir_), fs::canonical(project));

  location_.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", (folder_ / "missing").native());
  EXPECT_EQ(dev_project_dir(location_), std::nullopt);
  EXPECT_FALSE(runtime_available(location_, runtime_dir_)) << "the next way is tried, and none applies";

  // Developer mode makes a runtime available even with an empty runtime folder.
  location_.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", project.native());
  EXPECT_TRUE(runtime_available(location_, runtime_dir_));
}

// Places a link, a folder and a regular file at the same path in turn. The link leads to a regular
// file and is still refused, so the check must look at the entry without following it.
TEST_F(RuntimeWayTest, RuntimeBesideTheProgramMustBeTheEntryItself) {
  fs::path elsewhere = folder_ / "elsewhere" / "vandrelix-core.exe";
  touch(elsewhere);
  fs::create_directories(beside_exe().parent_path());
  fs::create_symlink(elsewhere, beside_exe());
  EXPECT_EQ(side_by_side_core_exe(location_), std::nullopt) << "a link";
  fs::remove(beside_exe());
  fs::create_directories(beside_exe());
  EXPECT_EQ(side_by_side_core_exe(location_), std::nullopt) << "a folder";
  // The empty folder has to go first, since touch could not open a file at a path that is a
  // folder.
  fs::remove(beside_exe());
  touch(beside_exe());
  EXPECT_EQ(side_by_side_core_exe(location_), beside_exe());

  // Without a known program folder nothing is looked for beside it.
  RuntimeLocation unknown = location_;
  unknown.program_dir.clear();
  EXPECT_EQ(side_by_side_core_exe(unknown), std::nullopt);
}

// Checks the PATH built for the runtime beside the program: existing tool folders first, in fixed
// order, then the inherited entries. Something that exists but is not a folder, like "telegram"
// here, is left out.
TEST_F(RuntimeWayTest, RuntimeBesideTheProgramGetsItsToolFoldersFirstInPath) {
  touch(beside_exe());
  fs::path core = beside_exe().parent_path();
  fs::create_directories(core / "runtime" / "bin");
  fs::create_directories(core / "app" / "plugins" / "ffmpeg");  // without its "bin"
  std::ofstream(core / "app" / "plugins" / "telegram") << "a file, not a folder";

  // Holds an empty entry in the middle and one at the end. Unix shells read an empty entry as the
  // current folder, so the expected value drops both and keeps the order of the others.
  location_.environment.set("PATH", "/usr/bin::/opt/tools:");
  EXPECT_EQ(seen().path_value, (core / "runtime" / "bin").native() + ":" +
                                   (core / "app" / "plugins" / "ffmpeg").native() + ":/usr/bin:/opt/tools");

  // An inherited entry equal to a tool folder stays where it was.
  location_.environment.set("PATH", (core / "runtime" / "bin").native());
  EXPECT_EQ(seen().path_value, (core / "runtime" / "bin").native() + ":" +
                                   (core / "app" / "plugins" / "ffmpeg").native() + ":" +
                                   (core / "runtime" / "bin").native());

  // The casts give both list elements the same type, without which the loop could not deduce one.
  // Either state must end after the last tool folder, with no trailing colon that would add an
  // empty entry.
  for (const char* empty_or_unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (empty_or_unset) {
      location_.environment.set("PATH", empty_or_unset);
    } else {
      location_.environment.unset("PATH");
    }
    EXPECT_EQ(seen().path_value, (core / "runtime" / "bin").native() + ":" +
                                     (core / "app" / "plugins" / "ffmpeg").native());
  }
}

// Follows the rank of the ways: first no manifest, then the manifest of the installed runtime,
// then the runtime beside the program, and last the developer project, each replacing the answer
// before it.
TEST_F(RuntimeWayTest, VersionTextByWay) {
  EXPECT_EQ(installed_runtime_manifest_version(location_, runtime_dir_), std::nullopt);
  std::ofstream(runtime_dir_ / "installation.json") << R"({"version":"2.3.4"})";
  EXPECT_EQ(installed_runtime_manifest_version(location_, runtime_dir_), "2.3.4");

  // Beside the program the installed patch names the version, not the manifest.
  touch(beside_exe());
  // No patch is installed here, so the answer is the base version, although the manifest beside it
  // still says 2.3.4.
  EXPECT_EQ(installed_runtime_manifest_version(location_, runtime_dir_), "1.0.0");

  location_.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", dev_project().native());
  // Compared through the same message lookup, so a change of wording does not break the test.
  EXPECT_EQ(installed_runtime_manifest_version(location_, runtime_dir_),
            support::make_agent_error("agent.version.development").text());
}

// ---- the child's environment ----

TEST_F(RuntimeWayTest, EnvironmentHasTheContractVariablesInTheirOrder) {
  RuntimeLaunchSpec spec;
  spec.instance_id = "VX-7";
  spec.data_dir = folder_ / "data" / "VX-7";
  spec.cache_dir = spec.data_dir / "cache";
  spec.files_dir = folder_ / "files" / "VX-7";
  spec.host_files_dir = spec.files_dir;
  spec.port = 63181;
  spec.runtime_assets_dir = runtime_dir_ / "current" / "runtime-assets";
  spec.access_token = std::string(token48);
  // One extra is new and one has the name of a contract variable. The latter must appear once, at
  // its place among the extras, which is why the fixed list below does not contain it.
  spec.extra_env = {{"ZB_EXTRA", "1"}, {"ZA_RN_HTTP_HOST", "0.0.0.0"}};

  location_.environment.set("HOME", "/home/someone");
  location_.environment.set("ZA_RN_HTTP_PORT", "1");                      // replaced
  location_.environment.set("ZA_RN_RUNTIME_PATCH_BUNDLE", "/inherited");  // kept while no bundle is installed
  location_.environment.set("za_rn_http_port", "lower");                  // another variable here
  // Built by hand, so no runtime needs to exist on disk. Its PATH replaces the /usr/bin:/bin set
  // by the fixture and opens the contract's part of the list.
  RuntimeCommand command{RuntimeWay::beside_program, beside_exe(), {}, "/tools:/usr/bin"};
  fs::path binding = spec.data_dir / ".vandrelix-agent-binding.json";

  const std::vector<std::string> fixed = {
      "PATH=/tools:/usr/bin",
      "ZARN_INSTANCE_ID=VX-7",
      "ZARN_AGENT_BINDING_FILE=" + binding.native(),
      "ZARN_AGENT_LIFETIME_MODE=stdin-v1",
      "ZA_RN_RUNTIME_ACCESS_TOKEN=" + std::string(token48),
      "ZA_RN_HTTP_PORT=63181",
      "ZA_RN_DATA_DIR=" + spec.data_dir.native(),
      "ZA_RN_CACHE_DIR=" + spec.cache_dir.native(),
      "ZA_RN_FILES_DIR=" + spec.files_dir.native(),
      "ZA_RN_HOST_FILES_DIR=" + spec.files_dir.native(),
      "ZA_RN_RUNTIME_ASSETS_DIR=" + spec.runtime_assets_dir.native(),
      "ZA_RN_RUNTIME_BASE_VERSION=1.0.0",
  };
  // Without a bundle the inherited bundle variable stays among the inherited ones. With a bundle
  // it disappears from there and the new value is added after the extras, so the name occurs once
  // in either case.
  auto expected_with = [&](const std::string& display, std::optional<std::string> bundle) {
    std::vector<std::string> env = {"HOME=/home/someone"};
    if (!bundle) env.push_back("ZA_RN_RUNTIME_PATCH_BUNDLE=/inherited");
    env.push_back("za_rn_http_port=lower");
    env.insert(env.end(), fixed.begin(), fixed.end());
    env.push_back("ZA_RN_RUNTIME_DISPLAY_VERSION=" + display);
    env.push_back("ZB_EXTRA=1");
    env.push_back("ZA_RN_HTTP_HOST=0.0.0.0");  // an extra replaces a fixed variable
    if (bundle) env.push_back("ZA_RN_RUNTIME_PATCH_BUNDLE=" + *bundle);
    return env;
  };
  EXPECT_EQ(build_runtime_environment(location_, runtime_dir_, spec, command, binding),
            expected_with("1.0.0", std::nullopt));

  // An installed patch names the display version and puts its bundle last.
  fs::create_directories(runtime_dir_ / "patch");
  std::ofstream(runtime_dir_ / "patch" / "version.json")
      << R"({"version":1,"baseVersion":"1.0.0","appliedAt":"1","displayVersion":"1.0.0-p1","bundle":"f-1.bundle"})";
  std::ofstream(runtime_dir_ / "patch" / "f-1.bundle") << "bundle";
  EXPECT_EQ(build_runtime_environment(location_, runtime_dir_, spec, command, binding),
            expected_with("1.0.0-p1", (runtime_dir_ / "patch" / "f-1.bundle").native()));

  // Without a PATH of the command the inherited one stays in its place.
  location_.environment.set("PATH", "/usr/bin");
  // The fixture set PATH before HOME, yet it is expected second, after HOME: inherited variables
  // are ordered by name and not by when they were set.
  command.path_value.reset();
  auto env = build_runtime_environment(location_, runtime_dir_, spec, command, binding);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[1], "PATH=/usr/bin");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("PATH="); }), 1);
}

// ---- the launch description ----

class LaunchSpecTest : public LaunchContractTest {
 protected:
  std::shared_ptr<RuntimeInstanceManager> manager(support::Environment env) {
    return std::make_shared<RuntimeInstanceManager>(folder_ / "data", folder_ / "data" / "runtime",
                                                    std::string(token48), instances::RuntimeInstanceRegistry{},
                                                    std::move(env));
  }
  instances::RuntimeInstanceRegistration registration() const {
    instances::RuntimeInstanceRegistration r;
    r.instance_id = "VX-2";
    r.port = 63182;
    r.data_dir = folder_ / "data" / "VX-2";
    r.cache_dir = r.data_dir / "cache";
    r.files_dir = folder_ / "files" / "VX-2";
    r.selected_files_dir = folder_ / "chosen";  // not what the runtime is handed
    return r;
  }
};

// Checks where each value comes from: paths, id and port from the registration, the token from the
// manager, and the assets folder from the manager's environment or, when that is silent, from the
// installed runtime.
TEST_F(LaunchSpecTest, CopiesTheRegistrationAndTakesTheAssetsFolder) {
  auto spec = build_launch_spec(*manager({}), registration());
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->instance_id, "VX-2");
  EXPECT_EQ(spec->port, 63182);
  EXPECT_EQ(spec->data_dir, folder_ / "data" / "VX-2");
  EXPECT_EQ(spec->cache_dir, folder_ / "data" / "VX-2" / "cache");
  EXPECT_EQ(spec->files_dir, folder_ / "files" / "VX-2");
  EXPECT_EQ(spec->host_files_dir, folder_ / "files" / "VX-2");
  EXPECT_EQ(spec->access_token, token48);
  EXPECT_EQ(spec->runtime_assets_dir, folder_ / "data" / "runtime" / "current" / "runtime-assets");
  EXPECT_TRUE(spec->extra_env.empty());

  support::Environment env;
  env.set("ZA_RN_RUNTIME_ASSETS_DIR", "/opt/assets");
  spec = build_launch_spec(*manager(env), registration());
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->runtime_assets_dir, "/opt/assets");
}

// An empty value counts as set and is refused like a relative one; it does not select the default
// folder. The caller gets a general error key, while the exact reason goes to the diagnostics.
TEST_F(LaunchSpecTest, RelativeOrEmptyAssetsFolderFailsTheCallNotTheProgram) {
  for (const char* value : {"assets", ""}) {
    support::Environment env;
    env.set("ZA_RN_RUNTIME_ASSETS_DIR", value);
    // Has to exist before the call whose output it collects. A new one per pass keeps the text of
    // the first value out of the comparison for the second.
    support::DiagnosticCapture capture;
    auto m = manager(env);
    auto spec = build_launch_spec(*m, registration());
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().key(), "agent.operation.failed");
    EXPECT_EQ(capture.text(),
              "[Vandrelix] invalid runtime configuration: ZA_RN_RUNTIME_ASSETS_DIR must be an absolute path\n");
    // The public entry point must report the same failure as a result, so a bad setting reaches
    // the caller as an error.
    auto process = m->get_or_create_runtime(registration());
    ASSERT_FALSE(process.has_value());
    EXPECT_EQ(process.error().key(), "agent.operation.failed");
  }
}

}  // namespace
}  // namespace vandrelix::manager
