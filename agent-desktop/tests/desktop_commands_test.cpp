// The locale, link, reveal, files-folder and path-picker commands through the program's dispatcher
// on the in-memory shell, with the real desktop state, dialogs answered by the test and the
// openers' programs replaced by recording fakes.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/files_commands.hpp"
#include "commands/locale_commands.hpp"
#include "desktop/app_context.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/native_dialogs.hpp"
#include "desktop/tasks.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_helpers.hpp"
#include "platform/opener.hpp"
#include "shell/fake_shell.hpp"
#include "shell/tray.hpp"
#include "support/diagnostics.hpp"
#include "support/strict_json.hpp"
#include "support/recording_fakes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vandrelix::commands {
namespace {

namespace fs = std::filesystem;
using shell::FakeShell;
using support::Json;

// The content address given to every session window these tests build. The tests themselves start
// no server behind it.
constexpr std::string_view runtime_url = "http://127.0.0.1:63181/";

// Builds the expected text from the error key through the same helper library, so the tests can
// compare whole messages without repeating their wording.
std::string error_text(std::string_view key) { return support::make_agent_error(key).text(); }

using testing::recorded_args;
using testing::wait_for_recorded_args;
using testing::wait_until_no_fake_runs;
using testing::write_recording_fake;

// Reads the bytes as they are, with no line-end conversion. A file that cannot be opened gives an
// empty string rather than an error, so a missing file shows up as a failed comparison in the
// caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program's commands over a state in a data folder of its own; the user's home (and so the
// instances' default files folders) lies outside it.
class Desk {
 public:
  // The hook runs once the data folder exists but before any store is constructed over it. A test
  // can therefore plant a preferences file, or something that blocks one, as if an earlier run had
  // left it there.
  explicit Desk(const std::function<void(const fs::path& data_dir)>& before = {}) {
    fs::create_directories(data_dir);
    fs::create_directories(bin);
    if (before) before(data_dir);
    write_recording_fake(bin, "xdg-open", 0);
    write_recording_fake(bin, "gdbus", 0);
    std::string token(48, 'T');
    network::NetworkManager::Options options;
    options.protection_key_file = data_dir / "protection.key";
    auto network = std::make_shared<network::NetworkManager>(data_dir, data_dir / "runtime", token,
                                                             network::NetworkConfig{}, options);
    support::Environment env;
    // The home is a sibling of the data folder. If it lay below it, an instance's default files
    // folder would be inside the data folder, and change_instance_files_dir refuses such folders.
    env.set("HOME", (root.path() / "home").string());
    auto instances = std::make_shared<manager::RuntimeInstanceManager>(
        data_dir, data_dir / "runtime", token, instances::RuntimeInstanceRegistry{}, std::move(env));
    state = std::make_shared<desktop::DesktopState>(
        std::move(network), std::make_shared<instances::PreferencesStore>(data_dir), std::move(instances));
    // The shell and the test share this one state object, so a test can change or inspect
    // instances directly and see what the commands see.
    fake.manage(state);
    fake.manage(tasks);
    // The openers' PATH holds nothing but the bin folder, so xdg-open and gdbus resolve to the
    // fakes there. Deleting a fake therefore makes that program missing, which is how the tests
    // reach the failure answers.
    fake.manage(std::make_shared<platform::Openers>(
        std::vector<std::string>{"PATH=" + bin.string(), "HOME=" + (root.path() / "home").string()}));
    shell::TraySpec tray;
    tray.id = std::string(desktop::tray_id);
    // The tray starts with the Vietnamese menu. A test that switches to Chinese can then tell a
    // relabelled menu from an untouched one.
    tray.menu = desktop::build_tray_menu(instances::Locale::vi);
    fake.manage(*tray_host->build_tray(std::move(tray)));
    // Checked with EXPECT because a fatal googletest assertion returns from the function and so
    // cannot be used in a constructor.
    EXPECT_TRUE(fake.build_window(window("main", shell::EmbeddedPage{"index.html"})));
    // Stands in for the user: it records what the dialog was asked to show and returns the paths
    // the test put in chosen. Tests set chosen before a call and read plans after it has returned,
    // without taking the lock, so neither may be touched while a call is still running.
    fake.set_file_dialog_answerer([this](const shell::FileDialogPlan& plan) -> shell::ShellResult<shell::FileDialogPaths> {
      std::lock_guard lock(mutex);
      plans.push_back(plan);
      return chosen;
    });
  }

  // Static, so that the page dialog tests can build windows on a shell of their own without a
  // whole Desk.
  static shell::WindowSpec window(std::string label, shell::WindowContent content) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.content = std::move(content);
    return spec;
  }

  // A new stopped instance, with its session window open.
  manager::RuntimeInstanceView add_instance() {
    // The instance is allocated but not started, so commands that treat a running runtime
    // differently take their stopped path. Its window label is derived from the id by the
    // program's own function, and the tests use that function again to call as this session.
    auto view = state->instance_manager->allocate_instance(std::nullopt);
    EXPECT_TRUE(view);
    EXPECT_TRUE(fake.build_window(
        window(desktop::runtime_window_label(view->instance_id), shell::ExternalUrl{std::string(runtime_url)})));
    return *view;
  }

  // Sends a command as the page in the labelled window would, so the window's permissions apply
  // too. The answer's text is JSON when ok is true and the error message when it is false.
  FakeShell::PageAnswer invoke(std::string_view label, std::string_view name, Json args = Json::object()) {
    return fake.page_invoke(label, name, std::move(args));
  }
  std::vector<FakeShell::Delivered> events(std::string_view label) { return fake.delivered_events(label); }

  // Must stay the first member: data_dir and bin are initialised from it, and since members are
  // destroyed in reverse order it outlives everything that works inside the folder.
  testing::TempDir root;
  fs::path data_dir = root.path() / "data";
  fs::path bin = root.path() / "bin";
  std::shared_ptr<desktop::DesktopState> state;
  // Kept here as well as used in the constructor, so that tests can read back the menu an icon
  // currently has.
  std::shared_ptr<shell::FakeTrayHost> tray_host = std::make_shared<shell::FakeTrayHost>();
  std::mutex mutex;
  std::vector<shell::FileDialogPlan> plans;
  // What the next dialog answers. An empty list stands for a dialog the user cancelled.
  shell::FileDialogPaths chosen;
  // The handler reaches the dispatcher through this only when a command arrives. That is why it
  // may name a member declared further down, as long as no command is sent before construction is
  // complete.
  FakeShell fake{desktop::generate_app_context(), shell::ShellHandlers{.commands = [this](shell::Shell& s,
                                                                                         shell::CommandCall& c) {
                                                    return dispatcher.dispatch_command(s, c);
                                                  }}};
  std::shared_ptr<desktop::TaskRunner> tasks = std::make_shared<desktop::TaskRunner>();
  CommandDispatcher dispatcher{program_commands()};
};

// Compares the success flag and the exact text together, so a right message with the wrong outcome
// still fails.
bool answered(const FakeShell::PageAnswer& answer, bool ok, std::string_view text) {
  return answer.ok == ok && answer.text == text;
}

// ---- locale ----

TEST(LocaleCommands, GetLocaleReadsEveryStoredForm) {
  struct Case {
    // Nothing here means no preferences file is written at all, which is a different case from a
    // file without a usable locale.
    std::optional<std::string> file;
    std::string expected;
  };
  // The explicit flag says whether a recognised choice was stored, not merely whether a file
  // exists. The stored zh-TW reads as zh-CN and still counts as a choice, while null, an
  // unsupported language and JSON with trailing text all fall back to vi with explicit false.
  const std::vector<Case> cases{
      {std::nullopt, R"({"locale":"vi","explicit":false})"},
      {R"({"locale":"vi"})", R"({"locale":"vi","explicit":true})"},
      {R"({"locale":"zh-CN"})", R"({"locale":"zh-CN","explicit":true})"},
      {R"({"locale":"zh-TW"})", R"({"locale":"zh-CN","explicit":true})"},
      {R"({"locale":null})", R"({"locale":"vi","explicit":false})"},
      {R"({"locale":"en"})", R"({"locale":"vi","explicit":false})"},
      {R"({"locale":"zh-CN"} trailing)", R"({"locale":"vi","explicit":false})"},
  };
  for (const Case& c : cases) {
    // Each case gets a new Desk, because the file has to be in place before the preferences store
    // is constructed.
    Desk d([&](const fs::path& data) {
      if (c.file) std::ofstream(data / "preferences.json") << *c.file;
    });
    auto answer = d.invoke("main", "get_locale");
    EXPECT_TRUE(answered(answer, true, c.expected)) << c.file.value_or("(none)") << " -> " << answer.text;
  }
}

TEST(LocaleCommands, SetLocaleSavesRelabelsTheTrayAndTellsEveryPage) {
  Desk d;
  auto instance = d.add_instance();
  std::string session = desktop::runtime_window_label(instance.instance_id);
  // The value is trimmed and mapped before it is used: a space, zh-TW and a tab become zh-CN. The
  // answer, the saved file, the tray and the events must all carry the mapped form and not the
  // text that was sent.
  auto answer = d.invoke("main", "set_locale", Json{{"locale", " zh-TW\t"}});
  EXPECT_TRUE(answered(answer, true, R"({"locale":"zh-CN","explicit":true})")) << answer.text;
  EXPECT_EQ(support::parse_strict_json(read_file(d.data_dir / "preferences.json"))->at("locale"), "zh-CN");
  EXPECT_EQ(d.tray_host->icon(desktop::tray_id)->menu, desktop::build_tray_menu(instances::Locale::zh_cn));
  // The calling window is told as well as the session, and each exactly once. The check stands
  // before the second set_locale so that the count covers a single change.
  for (const std::string& label : {std::string("main"), session}) {
    auto events = d.events(label);
    ASSERT_EQ(events.size(), 1u) << label;
    EXPECT_EQ(events[0].event, "locale-changed");
    EXPECT_EQ(events[0].payload, (Json{{"locale", "zh-CN"}, {"explicit", true}}));
  }
  EXPECT_TRUE(answered(d.invoke("main", "get_locale"), true, R"({"locale":"zh-CN","explicit":true})"));
  EXPECT_TRUE(answered(d.invoke("main", "set_locale", Json{{"locale", "vi"}}), true, R"({"locale":"vi","explicit":true})"));
  EXPECT_EQ(d.tray_host->icon(desktop::tray_id)->menu, desktop::build_tray_menu(instances::Locale::vi));
}

TEST(LocaleCommands, RefusedAndUnsavedLocalesChangeNothing) {
  Desk d;
  std::ofstream(d.data_dir / "preferences.json") << R"({"locale":"vi"})";
  // Apart from surrounding blanks the spelling must match exactly, so a different letter case or
  // an underscore is refused, and so is an empty value.
  for (std::string_view text : {"ZH-CN", "zh-cn", "en", "", "zh_CN"}) {
    support::DiagnosticCapture log;
    EXPECT_TRUE(answered(d.invoke("main", "set_locale", Json{{"locale", text}}), false,
                         error_text("agent.operation.failed")))
        << text;
    // A refused value is the caller's mistake and leaves no diagnostic. The save that fails
    // further down must leave exactly one.
    EXPECT_EQ(log.text(), "");
  }
  // Compared byte for byte: a refusal must not even rewrite the file with the same meaning.
  EXPECT_EQ(read_file(d.data_dir / "preferences.json"), R"({"locale":"vi"})");
  EXPECT_TRUE(d.events("main").empty());

  // The file cannot be replaced: a folder stands in its place.
  Desk blocked([](const fs::path& data) { fs::create_directories(data / "preferences.json" / "keep"); });
  support::DiagnosticCapture log;
  EXPECT_TRUE(answered(blocked.invoke("main", "set_locale", Json{{"locale", "zh-CN"}}), false,
                       error_text("agent.operation.failed")));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Unable to save locale preference: ")) << log.lines()[0];
  // The child folder is still there, so the failed save did not delete what stood in its way.
  EXPECT_TRUE(fs::is_directory(blocked.data_dir / "preferences.json" / "keep"));
  // Saving comes before the tray and the pages are touched. If the order were turned round, a
  // failed save would leave them showing a language that was never stored.
  EXPECT_EQ(blocked.tray_host->icon(desktop::tray_id)->menu, desktop::build_tray_menu(instances::Locale::vi));
  EXPECT_TRUE(blocked.events("main").empty());
  // A preferences path that cannot be read as a file gives the default locale, not an error.
  EXPECT_TRUE(answered(blocked.invoke("main", "get_locale"), true, R"({"locale":"vi","explicit":false})"));
}

// ---- external links ----

// The allow-list's rules applied by Node's own WHATWG URL to each link: the verdict and the
// serialised form must be ours.
std::vector<std::pair<bool, std::string>> node_verdicts(const std::vector<std::string>& links,
                                                        const testing::TempDir& dir) {
  // The domain, host and path come from the allow-list's own defaults and go to the script as
  // arguments, so both sides judge by the same names. What is compared is the rules and the URL
  // parsing.
  ExternalLinkAllowList allowed;
  fs::path script = dir.path() / "verdicts.js";
  // The URL object reports an empty search for both "bot?" and "bot", so the script also looks in
  // the raw text for a bare ? or #. The dot put before the domain keeps evilvandrelix.app from
  // passing as a subdomain. A port of 443 parses to an empty one because it is the https default,
  // so it is accepted where 8443 is not.
  std::ofstream(script) << R"JS(
const [domain, botHost, botPath] = process.argv.slice(2, 5);
const links = JSON.parse(require('fs').readFileSync(process.argv[5], 'utf8'));
console.log(JSON.stringify(links.map((text) => {
  let url;
  try { url = new URL(text.trim()); } catch { return [false, '']; }
  if (url.protocol !== 'https:') return [false, ''];
  const raw = text.trim();
  const web = url.hostname === domain || url.hostname.endsWith('.' + domain);
  const bot = url.hostname === botHost && url.pathname === botPath && url.search === '' && url.hash === '' &&
      !/[?#]/.test(raw.slice(raw.indexOf(botPath)));
  if (!web && !bot) return [false, ''];
  if (url.port !== '' || url.username !== '' || url.password !== '') return [false, ''];
  return [true, url.href];
})));
)JS";
  // The links travel in a file because they contain spaces, ? and #, which the shell running the
  // command would otherwise interpret.
  fs::path input = dir.path() / "links.json";
  std::ofstream(input) << Json(links).dump();
  std::string command = "node " + script.string() + " " + std::string(allowed.web_domain) + " " +
                        std::string(allowed.bot_host) + " " + std::string(allowed.bot_path) + " " + input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  // Parsing without exceptions turns empty or broken output into a value that is not an array. A
  // node that is missing or fails thus gives an empty result, which the caller detects by its
  // size.
  auto parsed = Json::parse(out, nullptr, false);
  std::vector<std::pair<bool, std::string>> verdicts;
  if (!parsed.is_array()) return verdicts;
  for (const auto& v : parsed) verdicts.emplace_back(v[0].get<bool>(), v[1].get<std::string>());
  return verdicts;
}

TEST(ExternalLinks, TheAllowListAgreesWithNodesUrl) {
  struct Case {
    std::string link;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"https://vandrelix.app", true},
      {"https://vandrelix.app/pricing?plan=pro#faq", true},
      {"https://a.b.vandrelix.app/x", true},
      {"  https://VANDRELIX.App/Docs  ", true},
      {"https://vandrelix.app:443/", true},
      {"https://t.me/vandrelix_bot", true},
      {"http://vandrelix.app/", false},
      {"http://t.me/vandrelix_bot", false},
      {"https://evilvandrelix.app/", false},
      {"https://vandrelix.app.evil.com/", false},
      {"https://vandrelix.app:8443/", false},
      {"https://user@vandrelix.app/", false},
      {"https://:pw@vandrelix.app/", false},
      {"https://t.me/vandrelix_bot?", false},
      {"https://t.me/vandrelix_bot#", false},
      {"https://t.me/vandrelix_bot?start=1", false},
      {"https://t.me/vandrelix_bot/", false},
      {"https://t.me/Vandrelix_Bot", false},
      {"https://t.me/other", false},
      {"https://x.t.me/vandrelix_bot", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vandrelix.app", false},
      {"https://", false},
  };
  testing::TempDir dir;
  std::vector<std::string> links;
  for (const Case& c : cases) links.push_back(c.link);
  // One node process judges the whole list. The script maps the links in order, so verdict i
  // belongs to case i.
  auto node = node_verdicts(links, dir);
  // Fatal, because the loop below indexes node by the position of the case.
  ASSERT_EQ(node.size(), cases.size()) << "node did not answer";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ours = allowed_external_link(cases[i].link);
    EXPECT_EQ(ours.has_value(), cases[i].allowed) << cases[i].link;
    EXPECT_EQ(node[i].first, cases[i].allowed) << "node: " << cases[i].link;
    if (ours && node[i].first) {
      EXPECT_EQ(*ours, node[i].second) << cases[i].link;
    }
  }
}

TEST(ExternalLinks, TheBrowserGetsTheParsersFormAndFailuresAreReported) {
  Desk d;
  auto session = desktop::runtime_window_label(d.add_instance().instance_id);
  // Refused by the allow-list, though the browser would take the last two.
  for (const char* refused : {"file:///etc/passwd", "http://vandrelix.app/", "https://vandrelix.app.example/"}) {
    EXPECT_TRUE(answered(d.invoke(session, "open_external_url", Json{{"url", refused}}), false,
                         error_text("agent.link.rejected")))
        << refused;
  }
  // The openers' programs run apart from the answer, so one that was started wrongly could still
  // be about to write its record. Only after waiting does a missing record prove that nothing was
  // launched.
  wait_until_no_fake_runs(d.bin);
  EXPECT_FALSE(recorded_args(d.bin, "xdg-open"));
  // The browser must receive the parsed form, not the page's text: the blanks around it go, the
  // host becomes lower case and the space in the path becomes %20. The query and fragment stay.
  EXPECT_TRUE(answered(d.invoke(session, "open_external_url", Json{{"url", " https://Docs.Vandrelix.App/a b?q=1#top "}}),
                       true, "null"));
  EXPECT_EQ(wait_for_recorded_args(d.bin, "xdg-open"), std::vector<std::string>{"https://docs.vandrelix.app/a%20b?q=1#top"});

  // With the fake gone there is no xdg-open to start, so a link that passes the allow-list fails
  // at the launch. That has an error key of its own and leaves one diagnostic line.
  fs::remove(d.bin / "xdg-open");
  support::DiagnosticCapture log;
  EXPECT_TRUE(answered(d.invoke(session, "open_external_url", Json{{"url", "https://vandrelix.app/"}}), false,
                       error_text("agent.link.browserFailed")));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Unable to open external url: ")) << log.lines()[0];
}

// ---- reveal ----

TEST(RevealFile, FilesAreShownFoldersOpenedAndMissingPathsRefused) {
  Desk d;
  auto session = desktop::runtime_window_label(d.add_instance().instance_id);
  // The space in the folder name shows that a path reaches the opener as a single argument and is
  // not split.
  fs::path folder = d.root.path() / "out put";
  fs::create_directories(folder);
  std::ofstream(folder / "a.xlsx") << "x";

  EXPECT_TRUE(answered(d.invoke(session, "reveal_file_in_folder", Json{{"path", " " + (folder / "a.xlsx").string() + " "}}),
                       true, "null"));
  auto bus = wait_for_recorded_args(d.bin, "gdbus");
  ASSERT_EQ(bus.size(), 12u);
  // The file goes to the bus call as a list with one quoted URI, the text form in which gdbus
  // takes an array of strings, and not as a plain path.
  EXPECT_EQ(bus.at(10), "['" + platform::file_uri(folder / "a.xlsx") + "']");
  wait_until_no_fake_runs(d.bin);
  // The bus call succeeded, so the fallback of opening the folder with xdg-open must not run as
  // well.
  EXPECT_FALSE(recorded_args(d.bin, "xdg-open"));

  // A missing file in an existing folder is not an error: the folder itself is opened, just as
  // when the folder is named directly.
  for (const fs::path& opens : {folder, folder / "missing.xlsx"}) {
    // Without this the second round would find the first round's record and pass even if nothing
    // had been opened.
    fs::remove(d.bin / "xdg-open.args");
    EXPECT_TRUE(answered(d.invoke(session, "reveal_file_in_folder", Json{{"path", opens.string()}}), true, "null"));
    EXPECT_EQ(wait_for_recorded_args(d.bin, "xdg-open"), std::vector<std::string>{folder.string()}) << opens;
  }
  wait_until_no_fake_runs(d.bin);
  // Removed only once no fake is running, since a late one could write its record again and spoil
  // the checks for absence below.
  for (const char* record : {"xdg-open.args", "gdbus.args"}) fs::remove(d.bin / record);
  // The last path is the folder followed by a NUL byte and "/a". Cut at the NUL, as a C call would
  // read it, it names an existing folder, so the refusal shows that the whole string is judged.
  for (std::string path : {(folder / "missing" / "a.xlsx").string(), std::string("out put/a.xlsx"), std::string(""),
                           folder.string() + std::string("\0/a", 3)}) {
    EXPECT_TRUE(answered(d.invoke(session, "reveal_file_in_folder", Json{{"path", path}}), false,
                         error_text("agent.file.folderNotFound")))
        << path;
  }
  wait_until_no_fake_runs(d.bin);
  EXPECT_FALSE(recorded_args(d.bin, "xdg-open"));
  EXPECT_FALSE(recorded_args(d.bin, "gdbus"));
  fs::remove(d.bin / "xdg-open");
  support::DiagnosticCapture log;
  EXPECT_TRUE(answered(d.invoke(session, "reveal_file_in_folder", Json{{"path", folder.string()}}), false,
                       error_text("agent.file.folderOpenFailed")));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Unable to reveal " + folder.string() + ": ")) << log.lines()[0];
  // A name that holds line ends is written escaped: it cannot forge a line of its own.
  fs::path forging = d.root.path() / "x\nUnable to reveal \\ forged\rhere";
  fs::create_directories(forging);
  EXPECT_TRUE(answered(d.invoke(session, "reveal_file_in_folder", Json{{"path", forging.string()}}), false,
                       error_text("agent.file.folderOpenFailed")));
  ASSERT_EQ(log.lines().size(), 2u);
  // In the log the line feed appears as \n, the carriage return as \r and a single backslash as
  // two. Doubling the backslash keeps a name that really contains a backslash and an n distinct
  // from one with a line feed.
  EXPECT_TRUE(log.lines()[1].starts_with("Unable to reveal " + d.root.path().string() +
                                         "/x\\nUnable to reveal \\\\ forged\\rhere: "))
      << log.lines()[1];
}

TEST(RevealFile, IsAnsweredWhileTheFileManagerIsStillAsked) {
  Desk d;
  auto session = desktop::runtime_window_label(d.add_instance().instance_id);
  fs::path file = d.root.path() / "a.xlsx";
  std::ofstream(file) << "x";
  // A bus call that hangs until the test lets it end, and then finds no file manager; it ends by
  // itself after 20 s so that a program that waits for it is not held forever.
  fs::path gdbus = d.bin / "gdbus";
  // The arguments are written to a temporary name and then moved, so the record appears complete
  // or not at all. The loop makes at most 400 rounds of 0.05 s, which gives the 20 s. Tools are
  // called by absolute path because the openers' PATH holds only the fakes.
  std::ofstream(gdbus, std::ios::trunc)
      << "#!/bin/sh\n"
      << "printf '%s\\0' \"$@\" > \"$0.args.tmp\" && /bin/mv \"$0.args.tmp\" \"$0.args\"\n"
      << "i=0\n"
      << "while [ ! -e \"$0.release\" ] && [ $i -lt 400 ]; do /bin/sleep 0.05; i=$((i + 1)); done\n"
      << ": > \"$0.ended\"\n"
      << "exit 1\n";
  ASSERT_EQ(::chmod(gdbus.c_str(), 0755), 0);

  EXPECT_TRUE(answered(d.invoke(session, "reveal_file_in_folder", Json{{"path", file.string()}}), true, "null"));
  // The script creates this marker just before it exits, so its absence shows that the answer came
  // while the bus call was still running.
  EXPECT_FALSE(fs::exists(d.bin / "gdbus.ended")) << "the answer waited for the bus call";
  EXPECT_EQ(wait_for_recorded_args(d.bin, "gdbus").size(), 12u);
  // The fallback waits for the bus call's result, so the folder must not be opened while that is
  // still undecided.
  EXPECT_FALSE(recorded_args(d.bin, "xdg-open"));
  // The file ends the script's loop and lets it exit with 1. The failed bus call then leads to the
  // parent folder being opened, although the page was answered long before.
  std::ofstream(d.bin / "gdbus.release") << "";
  EXPECT_EQ(wait_for_recorded_args(d.bin, "xdg-open"), std::vector<std::string>{d.root.path().string()});
}

// ---- files folder ----

TEST(FilesFolderCommands, ChangeChecksTheChosenFolderInOrder) {
  Desk d;
  auto instance = d.add_instance();
  Json id{{"instanceId", instance.instance_id}};
  fs::path chosen = d.root.path() / "chosen";
  fs::create_directories(chosen);
  std::ofstream(d.root.path() / "a-file") << "x";
  std::ofstream(d.data_dir / "inside-file") << "x";
  fs::create_directories(d.root.path() / "probed");
  // Takes the name the write check would use in this process, so the check cannot create its own
  // file and the folder is refused with the general error.
  std::ofstream(d.root.path() / "probed" / (".zarn-write-check-" + std::to_string(::getpid()))) << "";
  // A link placed outside the data folder that leads into it. It shows that a chosen path is
  // judged by where it really ends, even when its last part does not exist yet.
  fs::create_symlink(d.data_dir, d.root.path() / "link-to-data");
  struct Case {
    shell::FileDialogPaths dialog;
    bool ok;
    std::string answer;  // an error key, or "null"
  };
  const std::vector<Case> cases{
      {{}, true, "null"},
      {{"  "}, false, "agent.instance.filesDirNotAbsolute"},
      {{"relative/x"}, false, "agent.instance.filesDirNotAbsolute"},
      {{d.data_dir.string()}, false, "agent.instance.filesDirInsideData"},
      {{(d.root.path() / "link-to-data" / "below").string()}, false, "agent.instance.filesDirInsideData"},
      {{(d.root.path() / "a-file").string()}, false, "agent.instance.filesDirNotFolder"},
      // The checks go in order: a file inside the data folder is inside it first.
      {{(d.data_dir / "inside-file").string()}, false, "agent.instance.filesDirInsideData"},
      {{(d.root.path() / "probed").string()}, false, "agent.operation.failed"},
  };
  for (const Case& c : cases) {
    d.chosen = c.dialog;
    auto answer = d.invoke("main", "change_instance_files_dir", id);
    EXPECT_EQ(answer.ok, c.ok) << (c.dialog.empty() ? "(cancel)" : c.dialog[0]) << ": " << answer.text;
    EXPECT_EQ(answer.text, c.ok ? c.answer : error_text(c.answer)) << (c.dialog.empty() ? "" : c.dialog[0]);
  }
  // The case through the link would have made this folder if it were created before the
  // inside-data check. A refused choice leaves nothing behind.
  EXPECT_FALSE(fs::exists(d.data_dir / "below"));
  // The dialog starts at the folder in use and belongs to the calling window.
  ASSERT_FALSE(d.plans.empty());
  EXPECT_EQ(d.plans[0].action, shell::FileDialogAction::select_folder);
  EXPECT_EQ(d.plans[0].owner, "main");
  EXPECT_EQ(d.plans[0].start_folder, std::optional<fs::path>(instance.files_dir));
  EXPECT_FALSE(d.plans[0].filter);
  // After the cancel and all the refusals the instance still has the folder it started with.
  EXPECT_EQ(d.state->instance_manager->instance_view_by_id(instance.instance_id)->files_dir, instance.files_dir);

  // A folder that does not exist yet is made; the stopped instance just records it.
  d.chosen = {(chosen / "new" / ".").string() + "/"};
  // The chosen path ends in "new/./" and must be recorded as plain ".../chosen/new", so the same
  // folder is not stored under different spellings.
  auto answer = d.invoke("main", "change_instance_files_dir", id);
  ASSERT_TRUE(answer.ok) << answer.text;
  auto view = Json::parse(answer.text);
  EXPECT_EQ(view["files_dir"], (chosen / "new").string());
  EXPECT_EQ(view["default_files_dir"], instance.default_files_dir);
  EXPECT_EQ(view["phase"], "stopped");
  EXPECT_TRUE(fs::is_directory(chosen / "new"));

  // Its own default folder again means no selection.
  d.chosen = {instance.default_files_dir};
  answer = d.invoke("main", "change_instance_files_dir", id);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(Json::parse(answer.text)["files_dir"], instance.default_files_dir);

  // An unknown instance is answered with a message that contains its id, unlike
  // open_instance_files_dir, which answers with a fixed key.
  EXPECT_TRUE(answered(d.invoke("main", "change_instance_files_dir", Json{{"instanceId", "VX-NONE"}}), false,
                       support::instance_not_found("VX-NONE").text()));
}

TEST(FilesFolderCommands, OpenRemakesTheFolderAndOpensIt) {
  Desk d;
  auto instance = d.add_instance();
  // Removed so that the check after the call proves the command made the folder again, instead of
  // handing xdg-open a path that does not exist.
  fs::remove_all(instance.files_dir);
  EXPECT_TRUE(answered(d.invoke("main", "open_instance_files_dir", Json{{"instanceId", instance.instance_id}}), true,
                       "null"));
  EXPECT_TRUE(fs::is_directory(instance.files_dir));
  EXPECT_EQ(wait_for_recorded_args(d.bin, "xdg-open"), std::vector<std::string>{instance.files_dir});
  EXPECT_TRUE(answered(d.invoke("main", "open_instance_files_dir", Json{{"instanceId", "VX-NONE"}}), false,
                       error_text("agent.instance.filesDirMissing")));
}

TEST(FilesFolderCommands, SyncIsJudgedByTheCallingWindow) {
  Desk d;
  auto instance = d.add_instance();
  // The instance is found from the window's label alone. The console's label belongs to no
  // session, and the second label has the form of a session but no instance behind it, so both get
  // the general error.
  EXPECT_EQ(sync_runtime_files_dir(d.state, "main"),
            TextCommandResult(std::unexpected(error_text("agent.operation.failed"))));
  EXPECT_EQ(sync_runtime_files_dir(d.state, "runtime-vx-404"),
            TextCommandResult(std::unexpected(error_text("agent.operation.failed"))));
  // A stopped runtime has nothing to report; its folder stays.
  EXPECT_TRUE(answered(d.invoke(desktop::runtime_window_label(instance.instance_id), "sync_runtime_files_dir"), true,
                       "null"));
}

// ---- path picker ----

TEST(PathPicker, AnswersAndArguments) {
  Desk d;
  auto session = desktop::runtime_window_label(d.add_instance().instance_id);
  struct Case {
    Json args;
    shell::FileDialogPaths dialog;
    bool ok;
    // The exact text, except that an empty string on a failing case means only the start of the
    // message is checked.
    std::string answer;
  };
  // With multiple set, open-file answers a list even for one path. A null multiple counts as not
  // set, and directory answers a single path whatever multiple says. Mode names are
  // case-sensitive, and a wrong type or a missing mode fails as an argument error.
  const std::vector<Case> cases{
      {Json{{"mode", "open-file"}, {"multiple", true}}, {"/srv/a"}, true, R"(["/srv/a"])"},
      {Json{{"mode", "open-file"}, {"multiple", true}}, {"/srv/a", "/srv/b"}, true, R"(["/srv/a","/srv/b"])"},
      {Json{{"mode", "open-file"}, {"multiple", nullptr}}, {"/srv/a"}, true, R"("/srv/a")"},
      {Json{{"mode", "directory"}, {"multiple", true}}, {"/srv"}, true, R"("/srv")"},
      {Json{{"mode", "save-file"}}, {}, true, "null"},
      {Json{{"mode", "Directory"}}, {"/srv"}, false, error_text("agent.file.pickerFailed")},
      {Json{{"mode", "open-file"}, {"multiple", "true"}}, {"/srv/a"}, false, ""},
      {Json{{"mode", "open-file"}, {"extensions", Json::array({1})}}, {"/srv/a"}, false, ""},
      {Json::object(), {}, false, "invalid args `mode` for command `pick_runtime_path`: command pick_runtime_path missing required key mode"},
  };
  for (const Case& c : cases) {
    d.chosen = c.dialog;
    // Counted before the call so that a refused one can be shown to fail before any dialog opens.
    std::size_t shown = d.plans.size();
    auto answer = d.invoke(session, "pick_runtime_path", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump() << ": " << answer.text;
    if (c.ok || !c.answer.empty()) {
      EXPECT_EQ(answer.text, c.answer) << c.args.dump();
    } else {
      EXPECT_TRUE(answer.text.starts_with("invalid args `")) << answer.text;
    }
    if (!c.ok) {
      EXPECT_EQ(d.plans.size(), shown) << "no dialog for " << c.args.dump();
    }
  }
  d.chosen = {"/srv/a.csv"};
  // The extensions are trimmed, stripped of the leading dot and lower-cased, so " .CSV" and "csv"
  // give one pattern, while "a b" is dropped. Each letter becomes a pair such as [cC] so that the
  // filter matches either case. The control character disappears from the filter's name, and only
  // the last part of defaultPath is proposed as the file name.
  auto answer = d.invoke(session, "pick_runtime_path",
                         Json{{"mode", "save-file"}, {"extensions", {" .CSV", "csv", "a b", "tsv"}},
                              {"filterName", "Tab\x01les"}, {"defaultPath", "/srv/out.csv"}});
  EXPECT_TRUE(answered(answer, true, R"("/srv/a.csv")")) << answer.text;
  // The reference is good only until another dialog adds to the vector, so it must not be used
  // once the loop below has started.
  const auto& plan = d.plans.back();
  EXPECT_EQ(plan.owner, session);
  ASSERT_TRUE(plan.filter);
  EXPECT_EQ(plan.filter->name, "Tables");
  EXPECT_EQ(plan.filter->patterns, (std::vector<std::string>{"*.[cC][sS][vV]", "*.[tT][sS][vV]"}));
  EXPECT_EQ(plan.proposed_name, "out.csv");
  // A name that is not UTF-8 (a Linux file name may be any bytes) cannot be written as JSON: the
  // call fails rather than answer a name the user did not choose.
  for (std::string_view mode : {"save-file", "open-file"}) {
    // The byte E9 would begin a three-byte UTF-8 sequence, but a plain dot follows it, so the name
    // is not valid UTF-8. The two modes cover both the single string and the list form of the
    // answer.
    d.chosen = {"/srv/caf\xE9.csv"};
    auto unwritable = d.invoke(session, "pick_runtime_path", Json{{"mode", mode}, {"multiple", mode == "open-file"}});
    EXPECT_FALSE(unwritable.ok) << mode << ": " << unwritable.text;
    EXPECT_NE(unwritable.text.find("invalid UTF-8 byte"), std::string::npos) << unwritable.text;
  }
  // The console's window may not call it.
  EXPECT_TRUE(answered(d.invoke("main", "pick_runtime_path", Json{{"mode", "directory"}}), false,
                       "Command pick_runtime_path not allowed by ACL"));
}

// ---- the page bridge's own dialogs ----

TEST(PageDialogs, SessionWindowsMayUseThemAndTheConsoleMayNot) {
  testing::TempDir dir;
  std::vector<shell::FileDialogPlan> plans;
  std::mutex mutex;
  // There is no command dispatcher here: the page bridge's dialog calls go straight to the
  // program's dialog handler.
  FakeShell fake{desktop::generate_app_context(), shell::ShellHandlers{.dialogs = desktop::on_page_dialog}};
  fake.manage(std::make_shared<desktop::TaskRunner>());
  shell::WindowSpec main_window;
  main_window.label = "main";
  main_window.content = shell::EmbeddedPage{"index.html"};
  ASSERT_TRUE(fake.build_window(main_window));
  ASSERT_TRUE(fake.build_window(Desk::window("runtime-vx-1", shell::ExternalUrl{std::string(runtime_url)})));
  fake.set_file_dialog_answerer([&](const shell::FileDialogPlan& plan) -> shell::ShellResult<shell::FileDialogPaths> {
    std::lock_guard lock(mutex);
    plans.push_back(plan);
    // Saving acts as cancelled, which the page sees as null. Opening offers two paths every time,
    // so the calls without multiple also show that just the first one is answered.
    if (plan.action == shell::FileDialogAction::save) return shell::FileDialogPaths{};
    return shell::FileDialogPaths{"/srv/a.txt", "/srv/b.txt"};
  });
  struct Case {
    std::string label;
    std::string operation;
    Json options;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"runtime-vx-1", "dialog.open", Json{{"multiple", true}, {"filters", {{{"name", "Text"}, {"extensions", {"TXT"}}}}}},
       true, R"(["/srv/a.txt","/srv/b.txt"])"},
      {"runtime-vx-1", "dialog.open", Json::object(), true, R"("/srv/a.txt")"},
      {"runtime-vx-1", "dialog.open", Json{{"directory", true}}, true, R"("/srv/a.txt")"},
      {"runtime-vx-1", "dialog.save", Json{{"defaultPath", "/srv/x.txt"}}, true, "null"},
      {"runtime-vx-1", "dialog.open", Json{{"multiple", "yes"}}, false,
       "invalid args `multiple` for command `dialog.open`: expected a boolean"},
      {"main", "dialog.open", Json::object(), false, "Command dialog.open not allowed by ACL"},
      {"main", "dialog.save", Json::object(), false, "Command dialog.save not allowed by ACL"},
  };
  for (const Case& c : cases) {
    auto answer = fake.page_shell_call(c.label, c.operation, c.options);
    EXPECT_EQ(answer.ok, c.ok) << c.label << " " << c.operation << " " << c.options.dump();
    EXPECT_EQ(answer.text, c.answer) << c.label << " " << c.operation << " " << c.options.dump();
  }
  // One plan for each of the four accepted calls, in the order of the cases. The call with a wrong
  // argument and the two from the console must not have opened a dialog.
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0].owner, "runtime-vx-1");
  EXPECT_TRUE(plans[0].multiple);
  EXPECT_EQ(plans[0].filter->name, "Text");
  EXPECT_EQ(plans[0].filter->patterns, std::vector<std::string>{"*.[tT][xX][tT]"});
  EXPECT_EQ(plans[2].action, shell::FileDialogAction::select_folder);
  EXPECT_EQ(plans[3].action, shell::FileDialogAction::save);
  EXPECT_EQ(plans[3].proposed_name, "x.txt");
}

TEST(PageDialogs, ANameThatIsNotUtf8FailsTheCallInsteadOfAnsweringAnother) {
  FakeShell fake{desktop::generate_app_context(), shell::ShellHandlers{.dialogs = desktop::on_page_dialog}};
  fake.manage(std::make_shared<desktop::TaskRunner>());
  ASSERT_TRUE(fake.build_window(Desk::window("runtime-vx-1", shell::ExternalUrl{std::string(runtime_url)})));
  fake.set_file_dialog_answerer([](const shell::FileDialogPlan&) -> shell::ShellResult<shell::FileDialogPaths> {
    return shell::FileDialogPaths{"/srv/caf\xE9.txt"};
  });
  // Neither call asks for multiple, so both would answer one string, and both must fail when that
  // string cannot be written.
  for (std::string_view operation : {"dialog.save", "dialog.open"}) {
    auto answer = fake.page_shell_call("runtime-vx-1", operation, Json::object());
    EXPECT_FALSE(answer.ok) << operation << ": " << answer.text;
    EXPECT_NE(answer.text.find("invalid UTF-8 byte"), std::string::npos) << answer.text;
  }
}

TEST(PageDialogs, TheProgramsHandlerRunsThemAsItsTasks) {
  auto tasks = std::make_shared<desktop::TaskRunner>();
  FakeShell fake{desktop::generate_app_context(), shell::ShellHandlers{.dialogs = desktop::on_page_dialog}};
  // No task runner is managed yet at this point, which is what the first call below depends on.
  ASSERT_TRUE(fake.build_window(Desk::window("runtime-vx-1", shell::ExternalUrl{std::string(runtime_url)})));
  fake.set_file_dialog_answerer([](const shell::FileDialogPlan&) -> shell::ShellResult<shell::FileDialogPaths> {
    return shell::FileDialogPaths{"/srv/a.txt"};
  });
  // Without the program's task runner no dialog can wait: the call still gets its answer.
  auto refused = fake.page_shell_call("runtime-vx-1", "dialog.open", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Command dialog.open ended without an answer");
  // The same shell and window work as soon as the runner is managed, so the handler looks for it
  // at each call and not once at the start.
  fake.manage(tasks);
  auto answer = fake.page_shell_call("runtime-vx-1", "dialog.open", Json::object());
  EXPECT_TRUE(answered(answer, true, R"("/srv/a.txt")")) << answer.text;
  fake.manage(std::shared_ptr<desktop::TaskRunner>());
  tasks.reset();
}

}  // namespace
}  // namespace vandrelix::commands
