/*
 * Runs patch updates end to end against fake runtimes, a summary server that makes the offer and a
 * scripted server that hands out packages. A test calls build() first, because services()
 * dereferences the manager and network it creates, and then sets the offer and queues package
 * answers before starting the update. Results are read from the calls recorded by the shell, from
 * the patch folder on disk and from the start records in the instance folders. The shell, the lock
 * and both servers live as long as the fixture, so their recorded calls add up across the updates
 * of one test.
 */
#include "update/patch_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_runtime_fixture.hpp"
#include "fake_update_server.hpp"
#include "full_update_fakes.hpp"
#include "manager/launch_contract.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "patch/installed_version.hpp"
#include "patch_package_fixture.hpp"
#include "scripted_package_server.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/temp_dir.hpp"
#include "update/instance_restart.hpp"

namespace vandrelix::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Bytes;
using vandrelix::testing::ScriptedAnswer;
namespace fake = vandrelix::fake_runtime;

const std::string token(48, 'q');
const std::string signing_secret = "S3cr3t-signing-key-of-32-chars!!";

// Lower-case hex without a prefix; the tests put "sha256:", "SHA256:" or blanks around it to cover
// the spellings a digest may arrive in.
std::string sha256_hex(const Bytes& bytes) { return support::encode_hex_lower(support::sha256(bytes)); }
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Instances over fake runtimes, a summary server, a package server and a recording shell.
class PatchUpdate : public ::testing::Test {
 protected:
  // The runtime has to be on disk before build() makes a manager over the same folder.
  void SetUp() override { fake::install_native_runtime(runtime_dir()); }
  // The null check covers a test that ends before build() has made the manager. Instances are
  // stopped here, while the temp folder and the servers still exist, since members are destroyed
  // only after TearDown.
  void TearDown() override {
    if (manager_) manager::stop_all_instances(*manager_);
  }

  fs::path data_dir() const { return temp_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }
  fs::path instance_dir(const std::string& id) const { return data_dir() / id; }

  // `count` instances VX-1..; the first `running` of them started.
  void build(std::size_t count, std::size_t running) {
    auto registry = fake_runtime::instance_registry(data_dir(), temp_ / "files", count);
    auto t = testing::fast_runtime_timings();
    // The manager gets just PATH and a HOME under the temp folder, in place of the environment the
    // test process was started with.
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_ / "home").native()}});
    manager_ = std::make_shared<manager::RuntimeInstanceManager>(data_dir(), runtime_dir(), token, registry, env,
                                                                 instances::PortRange{1, 65535}, t);
    network_ = network::create_network_manager(data_dir(), runtime_dir(), token, {.protection_key_file = temp_ / "key"})
                   .value();
    // Ids count from 1, so build(2, 1) registers VX-1 and VX-2 and starts VX-1 alone.
    for (std::size_t i = 1; i <= running; ++i) {
      auto started = manager::start_instance(*manager_, "VX-" + std::to_string(i), *network_);
      // ASSERT_TRUE returns from the function it stands in, so build() has to return void; a
      // failed start ends this loop and not the calling test.
      ASSERT_TRUE(started.has_value()) << started.error().text();
    }
  }

  // Made anew for each use, but over the fixture's own shell and lock, so a test can hold lock_
  // itself and read shell_ afterwards. Needs build() to have run.
  PatchUpdateServices services() {
    PatchUpdateSetup setup;
    setup.check.bases = {summary_.base_url()};
    setup.check.signing_secret = signing_.text();
    // Holds no variables, so no proxy setting of the machine running the tests comes in through
    // it.
    setup.check.proxy_environment = support::Environment{};
    setup.download.signing_secret = signing_.text();
    // Returns at once, so a wait the download asks for through this hook costs the test no time.
    setup.download.pause = [](std::chrono::milliseconds) {};
    setup.install.bundle_secret = bundle_secret_.text();
    return PatchUpdateServices{*manager_, *network_, shell_, lock_, std::move(setup)};
  }

  // A patch 1.0.3 offer whose locations are these URLs and whose digest is `hash`.
  void offer(const std::vector<std::string>& urls, const std::string& hash, const std::string& version = "1.0.3") {
    // The JSON library turns a brace list into an object when every element is a pair that starts
    // with a string, hence the doubled braces. Dropping one level would yield an array instead;
    // the URL vector is meant to become an array.
    json files = {{"win32-x64", {{"key", urls}, {"hash", hash}}}};
    json summary = {{"patch", {{"base", "1.0.0"}, {"version", version}, {"files", files}}}};
    summary_.set_summary(200, summary.dump());
  }
  std::string package_url(const std::string& name) const { return packages_.base_url() + "/runtime/" + name; }

  Bytes bundle(const std::string& content) const { return test_support::seal_bundle(bundle_secret_.text(), content); }
  // libzip draws a random salt for an AES entry, so two calls with the same bundle give different
  // archives. A test whose digest must match therefore keeps one result and uses it for both the
  // digest and the package. The sealed bundle inside does repeat, because seal_bundle uses a fixed
  // nonce.
  Bytes package_of(const Bytes& bundle_bytes) const {
    return test_support::build_package(
        test_support::PackageEntry{"f.bundle", bundle_bytes, ZIP_CM_DEFLATE, ZIP_EM_AES_256}, bundle_secret_.secret);
  }

  // The installed bundle's bytes, or empty when no patch is installed.
  std::string installed_bundle() const {
    auto path = patch::installed_patch_bundle_path(runtime_dir());
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sorted because a directory iterator promises no order. An absent folder and an empty one both
  // give an empty list.
  std::vector<std::string> patch_folder() const {
    std::vector<std::string> names;
    if (!fs::exists(runtime_dir() / "patch")) return names;
    for (const auto& entry : fs::directory_iterator(runtime_dir() / "patch")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Counts over the whole test: 0 for an instance never started, 1 after build() starts it, 2 once
  // an update has restarted it.
  std::size_t starts(const std::string& id) const { return fake::records_of(instance_dir(id), "start").size(); }
  // The shell's calls without the download percentages.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& call : shell_.calls()) {
      // Only download percentages carry a byte count such as "40 160000/400000", so the slash
      // tells them apart from the plain step "downloading 100".
      if (call.find('/') == std::string::npos) out.push_back(call);
    }
    return out;
  }

  // Declared first and so destroyed last, after the manager and the network that were given paths
  // inside it.
  vandrelix::testing::TempDir temp_;
  std::shared_ptr<manager::RuntimeInstanceManager> manager_;
  std::unique_ptr<network::NetworkManager> network_;
  test_support::BundleSecretFixture bundle_secret_;
  // Scrambled from the same signing_secret that the summary server below takes in plain form; the
  // two must stay in step.
  test_support::ScrambledFixture signing_ = test_support::scramble_with_build_script(signing_secret, 195);
  vandrelix::testing::FakeUpdateServer summary_{signing_secret};
  vandrelix::testing::ScriptedPackageServer packages_;
  vandrelix::testing::RecordingFullUpdateShell shell_;
  patch::UpdateLock lock_;
};

TEST_F(PatchUpdate, DownloadsInstallsAndRestartsTheRunningInstancesOnTheNewBundle) {
  build(2, 1);
  // Sealed bytes do not compress, so even with deflate the package stays above 400,000 bytes and
  // the download has a real length to report percentages of.
  std::string random(400'000, '\0');
  ASSERT_TRUE(support::fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(random.data()), random.size())));
  Bytes container = bundle(random);
  Bytes package = package_of(container);
  offer({package_url("p-1.0.3.zip")}, "sha256:" + sha256_hex(package));
  packages_.push(ScriptedAnswer::whole(as_text(package)));

  auto s = services();
  auto view = update_runtime_patch(s);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(view->display_version, "1.0.3");
  // The returned view must equal what is read back from disk, not just carry the offered version.
  EXPECT_EQ(*view, patch::installed_runtime_version(runtime_dir()));
  EXPECT_EQ(installed_bundle(), as_text(container));

  // Downloading at 0, the percentages up to the whole package, 100 once installed, then the
  // running instance's stop and start; the stopped one is left alone.
  auto calls = shell_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "progress agent.update.progress.downloading 0");
  std::string total = std::to_string(package.size());
  int last = 0;
  std::size_t percentages = 0;
  // Stops at the first call without a slash. With three percentages they sit at indexes 1 to 3 and
  // the count ends at 3, so calls[percentages] below is the last of them; index 0 is the opening
  // step.
  for (std::size_t i = 1; i < calls.size() && calls[i].find('/') != std::string::npos; ++i, ++percentages) {
    int percent = std::stoi(calls[i].substr(std::string("progress agent.update.progress.downloading ").size()));
    // Strictly greater: the same percentage must not be reported twice, and 0 belongs to the
    // opening step alone.
    EXPECT_GT(percent, last) << calls[i];
    last = percent;
  }
  ASSERT_GE(percentages, 1u);
  EXPECT_EQ(calls[percentages], "progress agent.update.progress.downloading 100 " + total + "/" + total);
  EXPECT_EQ(steps(), (std::vector<std::string>{"progress agent.update.progress.downloading 0",
                                               "progress agent.update.progress.downloading 100",
                                               "progress agent.update.progress.stopping 100", "close VX-1",
                                               "progress agent.update.progress.restarting 100"}));

  // The new child was given the new bundle and the key.
  ASSERT_EQ(starts("VX-1"), 2u);
  EXPECT_EQ(starts("VX-2"), 0u);
  // Index 1 is the second start, the one made by the update; the count asserted above guarantees
  // that it exists.
  auto env = fake::records_of(instance_dir("VX-1"), "start")[1]["env"];
  auto bundle_path = patch::installed_patch_bundle_path(runtime_dir());
  ASSERT_TRUE(bundle_path);
  EXPECT_NE(std::find(env.begin(), env.end(), "ZA_RN_RUNTIME_PATCH_BUNDLE=" + bundle_path->native()), env.end())
      << env.dump();
  auto keys = fake::records_of(instance_dir("VX-1"), "key_line");
  // One key line for each of the two starts, so the restarted child was handed the key again.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1]["line"], std::string(manager::bundle_key_line().view()));
  EXPECT_EQ(manager_->instance_phase("VX-1"), manager::InstancePhase::running);
  // The stop made for the update must not leave the instance registered as one that should stay
  // stopped.
  EXPECT_TRUE(manager_->registry().find_registration("VX-1")->desired_running);
  // Exactly two files may remain, with no partial download or temporary file beside them. The list
  // is sorted, so the bundle's name is expected before "version.json".
  EXPECT_EQ(patch_folder(), (std::vector<std::string>{bundle_path->filename(), "version.json"}));
}

TEST_F(PatchUpdate, RefusedPackagesAreSkippedUntilOneIsAccepted) {
  build(1, 0);
  Bytes good_bundle = bundle("the good one");
  Bytes good = package_of(good_bundle);
  // A well-formed package under the right secret, so in the second case the digest is the only
  // ground for refusing it.
  Bytes other = package_of(bundle("another package"));
  struct Case {
    const char* name;
    std::string hash;
    std::vector<ScriptedAnswer> answers;  // the candidates' in order; the good package last
  } cases[] = {
      {"three bytes, not a ZIP, missing; no digest given", "",
       {ScriptedAnswer::whole("PK\x03"), ScriptedAnswer::whole("not a zip archive"), ScriptedAnswer::whole("", 404)}},
      {"another package than the digest names", "SHA256:" + sha256_hex(good), {ScriptedAnswer::whole(as_text(other))}},
      {"the digest's package, blanks around the digest", "  " + sha256_hex(good) + " ", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases install the same bundle, so one left by the case before would make the check on
    // installed_bundle() pass without an install.
    fs::remove_all(runtime_dir() / "patch");
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      urls.push_back(package_url("p" + std::to_string(i) + ".zip"));
      packages_.push(c.answers[i]);
    }
    urls.push_back(package_url("good.zip"));
    packages_.push(ScriptedAnswer::whole(as_text(good)));
    // Offered after the good package with no answer queued for it: the search has to end at the
    // first package accepted.
    urls.push_back(package_url("never.zip"));
    offer(urls, c.hash);
    // The server keeps its requests across cases, so each case counts from here. The first case
    // expects 3 refused plus 1 good, 4 in all; the last expects just 1.
    std::size_t before = packages_.requests().size();

    auto s = services();
    auto view = update_runtime_patch(s);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    EXPECT_EQ(installed_bundle(), as_text(good_bundle));
    auto seen = packages_.requests();
    ASSERT_EQ(seen.size() - before, c.answers.size() + 1);
    EXPECT_EQ(seen.back().path, "/runtime/good.zip");
  }
  // Nothing was running: no stop or restart step.
  auto all = steps();
  EXPECT_EQ(all.back(), "progress agent.update.progress.downloading 100");
  EXPECT_EQ(std::count(all.begin(), all.end(), "progress agent.update.progress.stopping 100"), 0);
}

TEST_F(PatchUpdate, NoAcceptedPackageLeavesEverythingAsItWas) {
  build(1, 1);
  ScriptedAnswer too_large = ScriptedAnswer::whole("");
  too_large.announce_length = false;
  // One byte more than 64 MiB (67108864). The body is empty and the fake's own length is switched
  // off, so it is the announced length that makes this answer too large.
  too_large.headers = {{"Content-Length", "67108865"}};
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    const char* key;
  } cases[] = {
      {"too large, then missing", {too_large, ScriptedAnswer::whole("", 404)}, "agent.update.tooLarge"},
      {"missing, then too large", {ScriptedAnswer::whole("", 500), too_large}, "agent.update.tooLarge"},
      {"missing, then not a ZIP", {ScriptedAnswer::whole("", 404), ScriptedAnswer::whole("PK\x05\x06....")},
       "agent.update.downloadIncomplete"},
      {"a ZIP that holds no bundle", {ScriptedAnswer::whole(as_text(test_support::build_package(
                                          test_support::PackageEntry{"g.bundle", bundle("x")}, "")))},
       "agent.update.invalidPackage"},
  };
  // The first two cases put a too large package before and after a failed request and expect the
  // same key, so the order of the candidates must not decide which error is reported.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      urls.push_back(package_url("p" + std::to_string(i) + ".zip"));
      packages_.push(c.answers[i]);
    }
    offer(urls, "");
    auto s = services();
    auto view = update_runtime_patch(s);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().text(), support::make_agent_error(c.key).text());
  }
  // Checked once after the loop, so these lines hold for all four failures together: nothing
  // written, and VX-1 still on its first start.
  EXPECT_TRUE(patch_folder().empty());
  EXPECT_EQ(starts("VX-1"), 1u);
  EXPECT_EQ(manager_->instance_phase("VX-1"), manager::InstancePhase::running);
  for (const auto& step : steps()) EXPECT_EQ(step, "progress agent.update.progress.downloading 0");
}

TEST_F(PatchUpdate, AFailedInstallStopsNoInstance) {
  build(1, 1);
  Bytes package = package_of(bundle("classes"));
  offer({package_url("p.zip")}, "");
  packages_.push(ScriptedAnswer::whole(as_text(package)));
  fs::create_directories(temp_ / "elsewhere");
  // The patch folder is now a link leading out of the runtime folder. The install must fail and,
  // as checked below, write nothing through the link.
  fs::create_directory_symlink(temp_ / "elsewhere", runtime_dir() / "patch");

  auto s = services();
  auto view = update_runtime_patch(s);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), support::make_agent_error("agent.update.saveFailed").text());
  EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
  EXPECT_EQ(starts("VX-1"), 1u);
  EXPECT_EQ(manager_->instance_phase("VX-1"), manager::InstancePhase::running);
  // The download itself succeeds, but steps() drops its percentages; the plain 100 that follows an
  // install must not appear, nor any stopping step.
  EXPECT_EQ(steps(), std::vector<std::string>{"progress agent.update.progress.downloading 0"});
}

TEST_F(PatchUpdate, WithNothingActiveTheRestartOnlyPrunesThePatchFolder) {
  build(2, 0);
  patch::PatchInstallOptions options;
  options.bundle_secret = bundle_secret_.text();
  // Installed directly, without the update flow, so the shell has no calls when the restart
  // begins.
  ASSERT_TRUE(patch::apply_runtime_patch(runtime_dir(), bundle("classes"), "1.0.3", options));
  // A second bundle beside the one just installed; pruning must remove this one and keep the
  // other.
  std::ofstream(runtime_dir() / "patch" / "f-1.bundle") << "outdated";
  auto view = patch::installed_runtime_version(runtime_dir());

  auto answer = restart_instances_for_update(*manager_, *network_, shell_, view);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, view);
  EXPECT_TRUE(shell_.calls().empty());
  // The two left are the installed bundle and version.json.
  EXPECT_EQ(patch_folder().size(), 2u);
  EXPECT_FALSE(fs::exists(runtime_dir() / "patch" / "f-1.bundle"));
  EXPECT_EQ(starts("VX-1") + starts("VX-2"), 0u);
}

TEST_F(PatchUpdate, AnswersBeforeAnyDownloadWhenBusyOrNothingIsOffered) {
  build(1, 0);
  auto s = services();
  {
    // Held only to the end of this block; the updates after it need the lock free.
    auto held = lock_.try_take();
    ASSERT_TRUE(held);
    auto busy = update_runtime_patch(s);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), support::make_agent_error("agent.update.busy").text());
    EXPECT_TRUE(shell_.calls().empty());
    // A busy lock is answered before the offer is asked for, so neither the shell nor the summary
    // server hears of the attempt.
    EXPECT_TRUE(summary_.requests().empty());
  }
  summary_.set_summary(200, R"({"check_type":"N","release_notes":"maintenance"})");
  auto none = update_runtime_patch(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), support::make_agent_error("agent.update.noUpdate").text());

  // With no base address there is no server to ask, which must be reported as a failed check and
  // not as "no update".
  s.setup.check.bases = {};
  auto failed = update_runtime_patch(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), support::make_agent_error("agent.update.checkFailed").text());
  // One opening step each from the second and third attempts; the busy one added none.
  EXPECT_EQ(steps(), std::vector<std::string>(2, "progress agent.update.progress.downloading 0"));
  // The lock was given back every time.
  EXPECT_TRUE(lock_.try_take());
}

TEST_F(PatchUpdate, ARuntimeThatFailsToComeBackAsksForAManualRestartWithThePatchKept) {
  build(3, 3);
  Bytes container = bundle("new classes");
  Bytes package = package_of(container);
  offer({package_url("p.zip")}, sha256_hex(package));
  packages_.push(ScriptedAnswer::whole(as_text(package)));
  // Written once build() has all three running, so it is the start after the update that exits at
  // once with code 1.
  fake::write_script(instance_dir("VX-2"), {{"exit", {{"after_ms", 0}, {"code", 1}}}});

  auto s = services();
  auto view = update_runtime_patch(s);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), support::make_agent_error("agent.update.restartManually").text());
  // The error concerns the restart alone: the new bundle and its version stay installed.
  EXPECT_EQ(installed_bundle(), as_text(container));
  EXPECT_EQ(patch::installed_runtime_version(runtime_dir()).display_version, "1.0.3");
  // All three are closed before the single restarting step, so instances are not cycled one by
  // one.
  EXPECT_EQ(steps(), (std::vector<std::string>{"progress agent.update.progress.downloading 0",
                                               "progress agent.update.progress.downloading 100",
                                               "progress agent.update.progress.stopping 100", "close VX-1",
                                               "close VX-2", "close VX-3",
                                               "progress agent.update.progress.restarting 100"}));
  // The others came back on the new patch.
  for (const char* id : {"VX-1", "VX-3"}) {
    EXPECT_EQ(manager_->instance_phase(id), manager::InstancePhase::running) << id;
    EXPECT_EQ(starts(id), 2u) << id;
  }
  EXPECT_NE(manager_->instance_phase("VX-2"), manager::InstancePhase::running);
  // One failed start must not keep those after it from starting: VX-3 follows VX-2 and is active
  // again.
  EXPECT_EQ(active_instance_ids(*manager_), (std::vector<std::string>{"VX-1", "VX-3"}));
}

// ---- The picked file ----

TEST_F(PatchUpdate, APickedPackageIsInstalledWhenItIsOneOfTheOffered) {
  build(1, 1);
  Bytes container = bundle("local classes");
  Bytes package = package_of(container);
  offer({package_url("a.zip"), package_url("b.zip")}, "sha256:" + sha256_hex(package));
  fs::path file = temp_ / "Vandrelix-1.0.3.wpatch";
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the install reads them.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(package.data()),
                                              static_cast<std::streamsize>(package.size()));

  // The picked-file install takes a lock its caller already holds, unlike update_runtime_patch,
  // which takes it itself and answers busy when it cannot.
  auto held = lock_.try_take();
  ASSERT_TRUE(held);
  auto s = services();
  auto view = install_local_patch_file(s, *held, file);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(view->display_version, "1.0.3");
  EXPECT_EQ(installed_bundle(), as_text(container));
  // The offer serves only for its digest here; neither of its two URLs is fetched.
  EXPECT_TRUE(packages_.requests().empty());
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"progress agent.update.progress.installing null",
                                                      "progress agent.update.progress.stopping 100", "close VX-1",
                                                      "progress agent.update.progress.restarting 100"}));
  EXPECT_EQ(starts("VX-1"), 2u);

  // With no digest offered nothing matches.
  offer({package_url("a.zip")}, "", "1.0.4");
  // The same file and the same held lock as before; only the offer has changed, so the refusal
  // comes from the missing digest.
  auto unmatched = install_local_patch_file(s, *held, file);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().text(), support::make_agent_error("agent.update.localPatchMismatch").text());
}

TEST_F(PatchUpdate, APickedFileIsCheckedForKindAndSizeBeforeTheOfferIsAsked) {
  build(1, 1);
  offer({package_url("a.zip")}, sha256_hex(package_of(bundle("x"))));
  fs::path exact = temp_ / "exact.wpatch";
  fs::path over = temp_ / "over.wpatch";
  fs::path fifo = temp_ / "fifo.wpatch";
  fs::path folder = temp_ / "folder.wpatch";
  fs::path dangling = temp_ / "dangling.wpatch";
  std::ofstream(exact).put('P');
  // Growing the file fills it with zero bytes, giving a file of exactly the limit without writing
  // it out; the next one is a single byte over.
  fs::resize_file(exact, patch_size_limit);
  std::ofstream(over).put('P');
  fs::resize_file(over, patch_size_limit + 1);
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  fs::create_symlink(temp_ / "gone", dangling);

  struct Case {
    fs::path path;
    const char* key;
    bool read;  // the installing step and the check follow the read
  } cases[] = {
      {exact, "agent.update.localPatchMismatch", true},  // read whole, then no offered digest matches
      {over, "agent.update.localPatchMismatch", false},
      {fifo, "agent.update.localPatchMismatch", false},
      {"/dev/zero", "agent.update.localPatchMismatch", false},
      {folder, "agent.update.localPatchMismatch", false},
      {dangling, "agent.update.localPatchReadFailed", false},
      {temp_ / "missing.wpatch", "agent.update.localPatchReadFailed", false},
  };
  auto held = lock_.try_take();
  ASSERT_TRUE(held);
  auto s = services();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    // Both counters run on across the cases, so each case compares with its own starting values.
    std::size_t calls = shell_.calls().size();
    std::size_t checks = summary_.requests().size();
    auto view = install_local_patch_file(s, *held, c.path);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), support::make_agent_error(c.key).text());
    // Only the file of exactly the limit gets as far as the installing step and one request for
    // the offer; the other six must be turned away with neither.
    EXPECT_EQ(shell_.calls().size() - calls, c.read ? 1u : 0u);
    EXPECT_EQ(summary_.requests().size() - checks, c.read ? 1u : 0u);
  }
  EXPECT_TRUE(patch_folder().empty());
  EXPECT_EQ(starts("VX-1"), 1u);
}

}  // namespace
}  // namespace vandrelix::update
