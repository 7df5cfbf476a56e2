// The console's update commands through the program's table, against the stand-in update server
// and package server, over running fake runtimes: the offer the console is shown, the browser
// link, the update lock between flows, and both update roads up to the answer or the exit.
#include "commands_fixture.hpp"

#include "builtin_text_fixture.hpp"
#include "fake_update_server.hpp"
#include "full_update_fakes.hpp"
#include "manager/launch_contract.hpp"
#include "package_signer_fixture.hpp"
#include "patch/installed_version.hpp"
#include "patch_package_fixture.hpp"
#include "scripted_package_server.hpp"
#include "platform/opener.hpp"
#include "support/diagnostics.hpp"
#include "support/recording_fakes.hpp"

#include <fmt/format.h>

#include <fstream>
#include <future>

namespace vandrelix::commands_tests {
namespace {

namespace fake = fake_runtime;
using test_support::Bytes;
using vandrelix::testing::RecordingInstallerStarter;
using vandrelix::testing::ScriptedAnswer;

// The commands are configured with a scrambled copy of this key and the update server gets the
// same text. Both ends must work from one key, so it is defined once here.
const std::string signing_secret = "S3cr3t-signing-key-of-32-chars!!";
const std::string package_name = "Vandrelix-1.1.0-win32-x64.exe";
constexpr std::string_view progress_event = "runtime-update-progress";

// Copies by iterator range, so zero bytes inside a package survive; going through a C string would
// cut it at the first one.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string sha256_hex(std::string_view bytes) { return test_support::PackageSigner::digest_of(bytes); }

// A test builds the program from setup() first and shapes the offer afterwards, so the offer can
// change between two commands on the same program. The servers, the signing material and the
// installer recorder are members and last for the whole test.
class UpdateCommands : public CommandsOverRuntimes {
 protected:
  // The data folder holds a "'", which the elevated start must quote.
  UpdateCommands() { data_folder_ = "it's data"; }

  // The full road takes a copy of the patch road's check, so that copy has to come after the
  // check's fields are filled. The proxy environment is empty to keep the variables of the machine
  // running the tests out, and the pauses return at once so that no wait slows a test. The public
  // key belongs to the signer that signs the packages here.
  commands::CommandSetup setup() {
    commands::CommandSetup s;
    auto& check = s.update.patch.check;
    check.bases = {summary_.base_url()};
    check.signing_secret = signing_.text();
    check.proxy_environment = support::Environment{};
    s.update.patch.download.signing_secret = signing_.text();
    s.update.patch.download.pause = [](std::chrono::milliseconds) {};
    s.update.patch.install.bundle_secret = bundle_secret_.text();
    s.update.full.check = check;
    s.update.full.pause = [](std::chrono::milliseconds) {};
    s.update.full.key = signer_.public_key();
    s.update.installer = installer_;
    return s;
  }

  void summary(const Json& value) { summary_.set_summary(200, value.dump()); }
  std::string package_url(const std::string& name) const { return packages_.base_url() + "/files/" + name; }
  Bytes package_of(const Bytes& bundle) const {
    return test_support::build_package(
        test_support::PackageEntry{"f.bundle", bundle, ZIP_CM_DEFLATE, ZIP_EM_AES_256}, bundle_secret_.secret);
  }
  // Offers 1.0.3 on base 1.0.0 for win32-x64. The hash goes in as given: the tests pass bare hex
  // digits as well as the form with "sha256:" in front, and both are taken.
  void offer_patch(const std::vector<std::string>& urls, const std::string& hash) {
    summary({{"patch", {{"base", "1.0.0"}, {"version", "1.0.3"}, {"files", {{"win32-x64", {{"key", urls}, {"hash", hash}}}}}}}});
  }

  // The progress events the console saw: "key percent" (percent or null).
  std::vector<std::string> events() {
    // The message is "zarn-msg:" followed by JSON, so substr(9) drops those nine characters before
    // parsing, and then the common key prefix is cut. The key "agent.update.progress.downloading"
    // with percent 40 comes out as "downloading 40".
    std::vector<std::string> out;
    for (const auto& e : fake_.delivered_events("main")) {
      if (e.event != progress_event) continue;
      auto key = Json::parse(e.payload["message"].get<std::string>().substr(9))["key"].get<std::string>();
      std::string percent = e.payload["percent"].is_null() ? "null" : e.payload["percent"].dump();
      out.push_back(key.substr(std::string("agent.update.progress.").size()) + " " + percent);
    }
    return out;
  }
  // The events without the download percentages between the step reports.
  std::vector<std::string> steps() {
    // A step report carries null in "received" and a download percentage carries a byte count, so
    // that field tells them apart. "downloading 100" can therefore occur twice in events() and
    // once here.
    std::vector<std::string> out;
    for (const auto& e : fake_.delivered_events("main")) {
      if (e.event == progress_event && e.payload["received"].is_null()) {
        auto key = Json::parse(e.payload["message"].get<std::string>().substr(9))["key"].get<std::string>();
        out.push_back(key.substr(std::string("agent.update.progress.").size()) + " " + e.payload["percent"].dump());
      }
    }
    return out;
  }
  std::size_t starts(const std::string& id) const { return fake::records_of(instance_dir(id), "start").size(); }

  test_support::ScrambledFixture signing_ = test_support::scramble_with_build_script(signing_secret, 195);
  test_support::BundleSecretFixture bundle_secret_;
  test_support::PackageSigner signer_;
  vandrelix::testing::FakeUpdateServer summary_{signing_secret};
  vandrelix::testing::ScriptedPackageServer packages_;
  // Shared with the commands through setup(), so a test can script outcomes and read the recorded
  // starts after the program is built.
  std::shared_ptr<RecordingInstallerStarter> installer_ = std::make_shared<RecordingInstallerStarter>();
  // The browser is a recording stand-in found through this folder.
  void use_browser_folder(const fs::path& bin) {
    // The new opener takes the place of the earlier one, and its PATH holds this single folder,
    // which keeps a browser opener installed on the machine out of reach.
    fake_.manage(std::make_shared<platform::Openers>(std::vector<std::string>{"PATH=" + bin.string()}));
  }
  // The one dialog answer: the paths chosen.
  void answer_dialogs(std::function<shell::FileDialogPaths()> answer) {
    // The dialog's plan is ignored, and the answer function runs anew for each dialog. It is
    // copied into the handler, so anything it captures by reference must outlive the dialog.
    fake_.set_file_dialog_answerer([answer](const shell::FileDialogPlan&) {
      return shell::ShellResult<shell::FileDialogPaths>(answer());
    });
  }
};

TEST_F(UpdateCommands, TheOfferTellsEachFormOfTheCheck) {
  build(0, setup());
  const std::string digest(64, 'a');
  auto full = [&](Json files) { return Json{{"full", {{"version", "1.1.0"}, {"files", files}}}}; };
  // A size of 0 counts as unknown and comes back as a null download_size, while 5000 is passed on
  // as 5000.
  auto full_entry = [&](std::uint64_t size, std::vector<std::string> keys) {
    return Json{{"win32-x64", {{"key", keys}, {"hash", digest}, {"sig", std::string(128, 'b')}, {"size", size}}}};
  };
  const std::string exe = package_url(package_name);
  struct Case {
    std::string name;
    Json summary;
    std::string expected;  // the answer after "current_version":"1.0.0",
  };
  // The last two cases differ in the platform named. A patch listing just linux-x64 turns into
  // kind "full" with neither an install nor a link; a win32-x64 entry with an address but no hash
  // stays a patch that can be fetched by hand but not installed.
  const std::vector<Case> cases{
      {"nothing to offer", Json::object(),
       R"("kind":"current","display_version":"1.0.0","release_notes":"","force_update":false,"notice":"",)"
       R"("installable":false,"download_size":null,"manual_download":false)"},
      {"full, size unknown", full(full_entry(0, {exe})),
       R"("kind":"full","display_version":"1.1.0","release_notes":"","force_update":false,"notice":"",)"
       R"("installable":true,"download_size":null,"manual_download":true)"},
      {"full, size given", full(full_entry(5'000, {exe})),
       R"("kind":"full","display_version":"1.1.0","release_notes":"","force_update":false,"notice":"",)"
       R"("installable":true,"download_size":5000,"manual_download":true)"},
      {"a newer patch with no package for this platform",
       {{"patch", {{"base", "1.0.0"}, {"version", "1.0.3"}, {"files", {{"linux-x64", {{"key", {exe}}}}}}}}},
       R"("kind":"full","display_version":"1.0.3","release_notes":"","force_update":false,"notice":"",)"
       R"("installable":false,"download_size":null,"manual_download":false)"},
      {"patch", {{"patch", {{"base", "1.0.0"}, {"version", "1.0.3"}, {"files", {{"win32-x64", {{"key", {exe}}}}}}}}},
       R"("kind":"patch","display_version":"1.0.3","release_notes":"","force_update":false,"notice":"",)"
       R"("installable":false,"download_size":null,"manual_download":true)"},
  };
  for (const Case& c : cases) {
    summary(c.summary);
    auto answer = call("main", "check_runtime_update_status");
    // "kind" comes first; current_version second.
    Json parsed = Json::parse(answer.text);
    EXPECT_EQ(parsed["current_version"], "1.0.0") << c.name;
    parsed.erase("current_version");
    EXPECT_EQ(parsed, Json::parse("{" + c.expected + "}")) << c.name;
    // Looks at the raw text, because finding a field in the parsed object says nothing about its
    // position.
    EXPECT_TRUE(answer.text.starts_with(R"({"kind":)")) << answer.text;
  }
  // A failed request must differ from having nothing to offer: status 500 rejects the call,
  // although the body is the same empty object that gave kind "current" above.
  summary_.set_summary(500, "{}");
  EXPECT_EQ(call("main", "check_runtime_update_status"), agent_rejection("agent.update.checkFailed"));
}

TEST_F(UpdateCommands, TheDownloadLinkIsTheFirstUsableAddressOfTheRequestedKind) {
  build(0, setup());
  const fs::path bin = temp_ / "bin";
  fs::create_directories(bin);
  vandrelix::testing::write_recording_fake(bin, "xdg-open", 0);
  use_browser_folder(bin);
  const std::string base = summary_.base_url();
  // Leaves out the hash, as a link to open needs no more than an address.
  auto patch_at = [](std::vector<std::string> keys) {
    return Json{{"patch", {{"base", "1.0.0"}, {"version", "1.0.3"}, {"files", {{"win32-x64", {{"key", keys}}}}}}}};
  };
  struct Case {
    std::string name;
    Json summary;
    std::string kind;
    std::string opened;  // a prefix when it ends in "?"; empty: nothing opened
    Answer expected;
  };
  const std::vector<Case> cases{
      {"an https address, unchanged", patch_at({"https://cdn.example.org/p/1.0.3.zip"}), "patch",
       "https://cdn.example.org/p/1.0.3.zip", resolved("null")},
      {"a capitalised scheme is a server path, signed", patch_at({"HTTPS://cdn.example.org/p.zip"}), "patch",
       base + "/download/HTTPS://cdn.example.org/p.zip?", resolved("null")},
      {"a path on the server, signed", patch_at({"vandrelix/p/1.0.3.zip"}), "patch",
       base + "/download/vandrelix/p/1.0.3.zip?", resolved("null")},
      {"a folder is skipped for the next", patch_at({"https://cdn.example.org/p/", "https://cdn.example.org/q.zip"}),
       "patch", "https://cdn.example.org/q.zip", resolved("null")},
      {"the full's manual link",
       {{"full", {{"version", "1.1.0"}, {"files", {{"win32-x64", {{"key", {"https://cdn.example.org/" + package_name}}}}}}}}},
       "full", "https://cdn.example.org/" + package_name, resolved("null")},
      {"a patch asked while a full is offered",
       {{"full", {{"version", "1.1.0"}, {"files", {{"win32-x64", {{"key", {"https://cdn.example.org/" + package_name}}}}}}}}},
       "patch", "", agent_rejection("agent.update.noUpdate")},
      {"nothing usable", patch_at({"https://cdn.example.org/"}), "patch", "", agent_rejection("agent.update.noUpdate")},
  };
  for (const Case& c : cases) {
    summary(c.summary);
    // Without this, a case that opens nothing would find the previous case's record, and the wait
    // below could return an old address. On the first round there is no file, which fs::remove
    // accepts without an error.
    fs::remove(bin / "xdg-open.args");
    EXPECT_EQ(call("main", "open_update_download_link", {{"kind", c.kind}}), c.expected) << c.name;
    if (c.opened.empty()) {
      EXPECT_FALSE(fs::exists(bin / "xdg-open.args")) << c.name;
      continue;
    }
    auto args = vandrelix::testing::wait_for_recorded_args(bin, "xdg-open");
    ASSERT_FALSE(args.empty()) << c.name;
    const std::string& opened = args.back();
    // The signed query values are not known beforehand, so the address is compared up to "?" and
    // then searched for "_t=" right behind it and "_s=" further on.
    if (c.opened.ends_with('?')) {
      EXPECT_TRUE(opened.starts_with(c.opened + "_t=")) << opened;
      EXPECT_NE(opened.find("&_s="), std::string::npos) << opened;
    } else {
      EXPECT_EQ(opened, c.opened) << c.name;
    }
  }

  // A usable address again, so the rejection below has to come from the opener and not from the
  // offer.
  summary(patch_at({"https://cdn.example.org/p.zip"}));
  // No browser to be found.
  use_browser_folder(temp_ / "empty");
  support::DiagnosticCapture capture;
  EXPECT_EQ(call("main", "open_update_download_link", {{"kind", "patch"}}),
            agent_rejection("agent.link.browserFailed"));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("Unable to open update download link: ")) << capture.lines()[0];
  // Only the two texts name a kind; the object forms of them do not.
  for (const Json& kind : {Json("nightly"), Json{{"patch", nullptr}}, Json{{"full", nullptr}}}) {
    Answer unknown = call("main", "open_update_download_link", {{"kind", kind}});
    EXPECT_FALSE(unknown.ok) << kind.dump();
    EXPECT_TRUE(unknown.text.starts_with("invalid args `kind` for command `open_update_download_link`: "))
        << kind.dump() << ": " << unknown.text;
  }
}

TEST_F(UpdateCommands, WhileOneUpdateRunsTheOthersAreBusyAndACancelledPickLetsTheNextProceed) {
  build(1, setup());
  Bytes bundle = test_support::seal_bundle(bundle_secret_.text(), "the new bundle");
  Bytes package = package_of(bundle);
  offer_patch({package_url("p.zip")}, sha256_hex(as_text(package)));
  packages_.push(ScriptedAnswer::whole(as_text(package)));

  // The dialog stays open until the test closes it without a choice.
  std::promise<void> dialog_open;
  std::promise<void> close_dialog;
  // The dialog answer is kept in a std::function, which needs a copyable callable. A shared future
  // can be copied into it, a plain one cannot.
  auto closed = close_dialog.get_future().share();
  answer_dialogs([&dialog_open, closed] {
    // A promise can be set once, so a second dialog in this test would throw here.
    dialog_open.set_value();
    closed.wait();
    return shell::FileDialogPaths{};
  });
  auto picked = std::make_shared<PendingAnswers>();
  call_later("install_runtime_patch_from_file", Json::object(), picked);
  // Once the dialog is up, the pick holds the update lock. Without this wait the commands in the
  // loop could get there first.
  dialog_open.get_future().wait();

  // The list includes the command that is already running: a second pick is refused as well,
  // before it opens another dialog.
  for (std::string name : {"apply_runtime_update", "download_full_update_package", "install_full_update",
                           "install_runtime_patch_from_file"}) {
    EXPECT_EQ(call_on_shell(name), agent_rejection("agent.update.busy")) << name;
  }
  // The check takes no lock.
  EXPECT_TRUE(call("main", "check_runtime_update_status").ok);
  EXPECT_TRUE(events().empty());

  close_dialog.set_value();
  // Closing the dialog without a choice counts as success with a null answer, not as a rejection.
  EXPECT_EQ(picked->wait_for(1), std::vector<Answer>{resolved("null")});
  EXPECT_EQ(call_on_shell("apply_runtime_update"),
            resolved(R"({"base_version":"1.0.0","patch_version":1,"display_version":"1.0.3"})"));
}

TEST_F(UpdateCommands, ThePatchRoadRestartsTheRunningInstancesOnTheNewBundle) {
  build(3, setup());
  start("VX-1");
  start("VX-2");
  std::string content(300'000, '\0');
  // Fills the content with a cycle of 251 different values instead of one repeated byte: i = 1
  // gives 7919 - 31 * 251 = 138.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  Bytes package = package_of(test_support::seal_bundle(bundle_secret_.text(), content));
  offer_patch({package_url("p.zip")}, "sha256:" + sha256_hex(as_text(package)));
  packages_.push(ScriptedAnswer::whole(as_text(package)));

  const std::string view = R"({"base_version":"1.0.0","patch_version":1,"display_version":"1.0.3"})";
  EXPECT_EQ(call_on_shell("apply_runtime_update"), resolved(view));
  EXPECT_EQ(call("main", "runtime_version"), resolved(view));

  auto seen = events();
  // Four step reports and at least one percentage. With fewer than four events the unsigned
  // subtraction below would wrap around.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "downloading 0");
  EXPECT_EQ(steps(), (std::vector<std::string>{"downloading 0", "downloading 100", "stopping 100", "restarting 100"}));
  // Percentages between the two step reports, rising, the last of them the whole package.
  std::size_t percentages = seen.size() - 4;
  // Entry 0 and the last three entries are steps, so the percentages sit at 1 up to this count.
  // With seven events that is 1 to 3, and seen[3] must be the full 100.
  ASSERT_GE(percentages, 1u);
  EXPECT_EQ(seen[percentages], "downloading 100");
  for (std::size_t i = 1; i + 1 < percentages; ++i) {
    // Skips the 12 characters of "downloading " and compares numbers, because as text "9" would
    // sort after "10".
    EXPECT_LT(std::stoi(seen[i].substr(12)), std::stoi(seen[i + 1].substr(12))) << seen[i];
  }

  auto bundle_path = patch::installed_patch_bundle_path(runtime_dir());
  ASSERT_TRUE(bundle_path);
  for (std::string id : {"VX-1", "VX-2"}) {
    // The test's own start and the restart. It has to be an ASSERT, since the lines below read the
    // second record.
    ASSERT_EQ(starts(id), 2u) << id;
    auto env = fake::records_of(instance_dir(id), "start")[1]["env"];
    EXPECT_NE(std::find(env.begin(), env.end(), "ZA_RN_RUNTIME_PATCH_BUNDLE=" + bundle_path->native()), env.end());
    auto keys = fake::records_of(instance_dir(id), "key_line");
    ASSERT_EQ(keys.size(), 2u) << id;
    EXPECT_EQ(keys[1]["line"], std::string(manager::bundle_key_line().view()));
  }
  // VX-3 was not running, so the restart leaves it and its window alone, while the restarted
  // instances lose their windows.
  EXPECT_EQ(starts("VX-3"), 0u);
  EXPECT_FALSE(fake_.has_window("runtime-vx-1"));
  EXPECT_TRUE(fake_.has_window("runtime-vx-3"));
}

TEST_F(UpdateCommands, APickedFileOfTheLimitIsCheckedAndOneByteMoreIsRefused) {
  build(1, setup());
  // A package of exactly the limit: its bundle stored, so the package grows with it byte for byte.
  const std::size_t limit = 67'108'864;
  auto package_with = [&](std::size_t plain) {
    Bytes bundle = test_support::seal_bundle(bundle_secret_.text(), std::string(plain, ' '));
    return test_support::build_package(test_support::PackageEntry{"f.bundle", bundle, ZIP_CM_STORE, ZIP_EM_AES_256},
                                       bundle_secret_.secret);
  };
  // The overhead is measured on a small package and taken off the limit. If it came to 500 bytes,
  // 67,108,364 plain bytes would give exactly 67,108,864. The assertion below fails should the
  // overhead vary with the size.
  const std::size_t overhead = package_with(1'000).size() - 1'000;
  Bytes package = package_with(limit - overhead);
  ASSERT_EQ(package.size(), limit);
  const fs::path file = temp_ / "picked.wpatch";
  auto write = [&](const Bytes& bytes) {
    // Opening the file truncates it, so the shorter package written later leaves nothing of the
    // longer one behind. The temporary stream closes at the end of the statement, before a command
    // reads the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  answer_dialogs([file] { return shell::FileDialogPaths{file.string()}; });
  // The offer's second target names the file's digest.
  offer_patch({package_url("a.zip"), "https://cdn.example.org/b.zip"}, "");
  summary({{"patch",
            {{"base", "1.0.0"},
             {"version", "1.0.4"},
             {"files", {{"win32-x64", {{"key", {package_url("a.zip")}}, {"hash", sha256_hex(as_text(package))}}}}}}}});

  Bytes larger = package;
  larger.push_back(0x20);
  write(larger);
  EXPECT_EQ(call_on_shell("install_runtime_patch_from_file"), agent_rejection("agent.update.localPatchMismatch"));
  EXPECT_TRUE(events().empty());

  write(package);
  EXPECT_EQ(call_on_shell("install_runtime_patch_from_file"),
            resolved(R"({"base_version":"1.0.0","patch_version":1,"display_version":"1.0.4"})"));
  EXPECT_EQ(events(), std::vector<std::string>{"installing null"});
  // The offer supplied just the digest to compare with; the package itself came from the picked
  // file.
  EXPECT_TRUE(packages_.requests().empty());
}

TEST_F(UpdateCommands, TheFullRoadDownloadsReusesAndInstallsUpToTheExit) {
  build(3, setup());
  const std::string content(6'000, 'x');
  // The signature is made from platform, version and content, so these must match what the offer
  // below names.
  const std::string sig = signer_.sign_package("win32-x64", "1.1.0", content);
  summary({{"full",
            {{"version", "1.1.0"},
             {"files",
              {{"win32-x64",
                {{"key", {package_url(package_name)}}, {"hash", sha256_hex(content)}, {"sig", sig}, {"size", 6000}}}}}}}});
  // One scripted answer serves the whole test: the repeated download and both installs work from
  // the file already on disk.
  packages_.push(ScriptedAnswer::whole(content));

  // Nothing downloaded yet: nothing is stopped.
  start("VX-1");
  start("VX-2");
  EXPECT_EQ(call_on_shell("install_full_update"), agent_rejection("agent.update.fullNotDownloaded"));
  EXPECT_EQ(state_->instance_manager->running_instances().size(), 2u);

  EXPECT_EQ(call_on_shell("download_full_update_package"), resolved(R"("1.1.0")"));
  auto seen = steps();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "downloading 0");
  EXPECT_EQ(seen.back(), "downloaded 100");
  const fs::path package = data_dir() / "update" / package_name;
  // This record ties the file on disk to the version, platform and signature it was offered with.
  EXPECT_EQ(state_->downloaded_full_update.copy(),
            (full_update::DownloadedFullUpdate{package, "1.1.0", "win32-x64", sig}));
  // Again: the verified package is reused without a request.
  EXPECT_EQ(call_on_shell("download_full_update_package"), resolved(R"("1.1.0")"));
  EXPECT_EQ(packages_.requests().size(), 1u);

  // The installer does not start: the two that ran start again, the stopped one stays stopped.
  installer_->script({RecordingInstallerStarter::other_failure()});
  // Counting from here keeps the events of the download apart from those of the failed install.
  std::size_t before = fake_.delivered_events("main").size();
  EXPECT_EQ(call_on_shell("install_full_update"), agent_rejection("agent.update.fullOpenFailed"));
  EXPECT_EQ(fake_.delivered_events("main").size() - before, 2u);  // stopping 100, restarting 100
  EXPECT_EQ(steps().back(), "restarting 100");
  EXPECT_FALSE(fake_.has_window("runtime-vx-1"));
  EXPECT_FALSE(fake_.has_window("runtime-vx-2"));
  EXPECT_TRUE(fake_.has_window("runtime-vx-3"));
  EXPECT_EQ(starts("VX-1"), 2u);
  EXPECT_EQ(starts("VX-2"), 2u);
  EXPECT_EQ(starts("VX-3"), 0u);
  EXPECT_FALSE(exit_road_->exit_handled.load());
  // The download stays remembered after a failed start, so the second try needs no new one.
  ASSERT_TRUE(state_->downloaded_full_update.copy());

  // The second try needs elevation and goes through PowerShell; then the program exits.
  installer_->script({RecordingInstallerStarter::elevation_required()});
  auto log = std::make_shared<PendingAnswers>();
  call_later("install_full_update", Json::object(), log);
  // The exit is asked for on the shell's thread, after the flag is set.
  EXPECT_EQ(log->wait_running(fake_, 1), std::vector<Answer>{resolved("null")});
  auto started = installer_->starts();
  // Entry 0 is the earlier failed start, entry 1 the direct start that asked for elevation, entry
  // 2 the start through PowerShell.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[1].program, package);
  EXPECT_TRUE(started[1].args.empty());
  EXPECT_EQ(started[2].program, fs::path("powershell.exe"));
  // Inside a single-quoted PowerShell string a quote is written twice, so the folder "it's data"
  // must appear as "it''s data"; otherwise the path would end at the quote. The RunAs verb is what
  // asks Windows for elevation.
  EXPECT_EQ(started[2].args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                                      "Start-Process -FilePath '" + (temp_ / "it''s data").native() + "/update/" +
                                          package_name + "' -Verb RunAs"}));
  EXPECT_TRUE(exit_road_->exit_handled.load());
  // After a successful start the stopped instances stay down, unlike after the failure above.
  EXPECT_TRUE(state_->instance_manager->running_instances().empty());
  // The exit request waits in the shell's queue, so the exit code is read after the pending work
  // has run.
  fake_.run_pending();
  EXPECT_EQ(fake_.exit_code(), 0);
}

}  // namespace
}  // namespace vandrelix::commands_tests
