/*
 * Covers the download of a full update package and the later start of its installer. The download
 * tests run against two local servers, one with the signed summary and one with the package, and
 * check the files in the update folder, the requests made, the progress steps and the record left
 * in the slot. That record links the two halves, because the install reads the path, version,
 * platform and signature from it and checks the file again before starting it. The install tests
 * use a manager without instances and recorders in place of the shell and the installer starter.
 */
#include "full_update/full_package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "builtin_text_fixture.hpp"
#include "fake_update_server.hpp"
#include "full_update_fakes.hpp"
#include "package_signer_fixture.hpp"
#include "scripted_package_server.hpp"
#include "support/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelix;
using full_update::DownloadedFullUpdate;
using full_update::DownloadedUpdateSlot;
using full_update::download_full_package;
using full_update::install_full_package;
using vandrelix::testing::RecordedStart;
using vandrelix::testing::RecordingFullUpdateShell;
using vandrelix::testing::RecordingInstallerStarter;
using vandrelix::testing::ScriptedAnswer;

const std::string signing_secret = "S3cr3t-signing-key-of-32-chars!!";
constexpr std::string_view version = "1.1.0";
constexpr std::string_view platform = "win32-x64";
const std::string package_name = "Vandrelix-1.1.0-win32-x64.exe";

// Gives repeatable bytes that do not simply repeat every 256. Byte 0 is 0, while byte 256 is (7936
// + 1) % 256 = 1, so a shifted or wrongly joined download cannot pass for the right one.
std::string package_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view content) {
  // Parent folders are made on demand, so writing a package into the update folder also creates
  // that folder.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string key_of(const support::AgentError& error) {
  // Skips the nine characters of "zarn-msg:". A text that is not JSON after them makes the parse
  // throw, which fails the test.
  return support::Json::parse(error.text().substr(9))["key"].get<std::string>();
}

struct Offer {
  std::vector<std::string> locations;
  std::string hash;
  std::string sig;
  std::uint64_t size = 0;
};

// Builds the summary as the server sends it: full holds the version and files, and files maps the
// platform to its entry. The candidate locations go in as an array under "key", and their order is
// the order in which they are tried.
std::string summary_of(const Offer& offer) {
  support::Json entry = {{"key", offer.locations}, {"hash", offer.hash}, {"sig", offer.sig}, {"size", offer.size}};
  support::Json summary = {{"full", {{"version", version}, {"files", {{platform, entry}}}}}};
  return summary.dump();
}

// The path is "/download/" followed by the offered location. The offer writes one location without
// and one with a leading slash, and both must lead to a single slash here.
const std::string path_a = "/download/vandrelix/a/" + package_name;
const std::string path_b = "/download/vandrelix/b/" + package_name;

// A data folder, the update server's summary at the first base and its packages at the second.
class FullPackageDownload : public ::testing::Test {
 protected:
  fs::path data_dir() const { return temp_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }
  fs::path update_dir() const { return data_dir() / "update"; }
  fs::path final_path() const { return update_dir() / package_name; }
  fs::path partial_path() const { return update_dir() / (package_name + ".partial"); }

  // Only the runtime folder is made. The update folder is left out so that tests can see whether
  // the download created it.
  void SetUp() override { fs::create_directories(runtime_dir()); }

  // Both candidates of the offer, the good package's digest and signature, the given size.
  Offer good_offer(std::uint64_t size = 0) const {
    return {{"vandrelix/a/" + package_name, "/vandrelix/b/" + package_name}, "SHA256:" + signer_.digest_of(content_),
            signer_.sign_package(platform, version, content_), size};
  }
  void offer(const Offer& o) { summary_.set_summary(200, summary_of(o)); }

  full_update::FullDownloadSetup setup() const {
    full_update::FullDownloadSetup s;
    // The order matters: the summary comes from the first base, and each candidate is also asked
    // for there first. That server has no packages, so the request moves on to the second base.
    s.check.bases = {summary_.base_url(), packages_.base_url()};
    s.check.signing_secret = secret_.text();
    // An empty environment keeps proxy settings of the machine running the tests away from these
    // local requests.
    s.check.proxy_environment = support::Environment{};
    // Waits between attempts are skipped, so failing downloads do not slow the tests.
    s.pause = [](std::chrono::milliseconds) {};
    s.key = signer_.public_key();
    return s;
  }

  support::AgentResult<std::string> download(const full_update::FullDownloadSetup& s) {
    return download_full_package(lock_, shell_, data_dir(), runtime_dir(), slot_, s);
  }
  support::AgentResult<std::string> download() { return download(setup()); }

  // The package paths the package server was asked for, in order.
  std::vector<std::string> package_requests() const {
    std::vector<std::string> paths;
    for (const auto& r : packages_.requests()) paths.push_back(r.path);
    return paths;
  }

  // The record a successful download leaves. Its path is the final name, not the partial one, and
  // its signature is the one the install checks again.
  DownloadedFullUpdate expected_record() const {
    return {final_path(), std::string(version), std::string(platform), signer_.sign_package(platform, version, content_)};
  }

  vandrelix::testing::TempDir temp_;
  test_support::ScrambledFixture secret_ = test_support::scramble_with_build_script(signing_secret, 195);
  vandrelix::testing::FakeUpdateServer summary_{signing_secret};
  vandrelix::testing::ScriptedPackageServer packages_{signing_secret};
  test_support::PackageSigner signer_;
  std::string content_ = package_bytes(5'000);
  patch::UpdateLock lock_;
  RecordingFullUpdateShell shell_;
  DownloadedUpdateSlot slot_;
};

TEST_F(FullPackageDownload, AVerifiedPackageInPlaceIsReusedWithoutARequest) {
  offer(good_offer());
  write_file(final_path(), content_);
  // An unrelated file shows whether the folder was wiped. It survives here because the package
  // already present passes its check.
  write_file(update_dir() / "notes.txt", "kept");

  auto answer = download();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, version);
  EXPECT_TRUE(packages_.requests().empty());
  EXPECT_EQ(summary_.requests().size(), 1u);
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"progress agent.update.progress.downloading 0",
                                                      "progress agent.update.progress.downloaded 100"}));
  EXPECT_EQ(slot_.copy(), expected_record());
  EXPECT_EQ(read_file(update_dir() / "notes.txt"), "kept");
}

TEST_F(FullPackageDownload, AFileFailingItsCheckIsWipedAndTheDownloadRunsAgain) {
  offer(good_offer());
  // The first 4,000 of 5,000 bytes look like a package cut short under its final name, so the
  // digest cannot match.
  write_file(final_path(), content_.substr(0, 4'000));
  write_file(update_dir() / "notes.txt", "stale");
  packages_.push(ScriptedAnswer::whole(content_));

  auto answer = download();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(read_file(final_path()), content_);
  // A failed check clears the whole update folder, not just the bad package.
  EXPECT_FALSE(fs::exists(update_dir() / "notes.txt"));
  EXPECT_FALSE(fs::exists(partial_path()));
  EXPECT_EQ(package_requests(), std::vector<std::string>{path_a});
  EXPECT_EQ(slot_.copy(), expected_record());

  auto calls = shell_.calls();
  // How many steps come in between depends on how the bytes arrive, so only the first step and the
  // last two are compared.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "progress agent.update.progress.downloading 0");
  EXPECT_EQ(calls[calls.size() - 2], "progress agent.update.progress.downloading 100 5000/5000");
  EXPECT_EQ(calls.back(), "progress agent.update.progress.downloaded 100");
}

TEST_F(FullPackageDownload, TheAnnouncedSizeIsComparedUnlessItIsZero) {
  const struct {
    const char* what;
    std::uint64_t size;
    const char* key;  // null: the package is kept
  } cases[] = {
      {"size unknown", 0, nullptr},
      {"exact size", 5'000, nullptr},
      {"one byte more than sent", 5'001, "agent.update.invalidPackage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A package kept by the previous case would be reused without a request, so each case starts
    // without the folder and with its own slot.
    fs::remove_all(update_dir());
    DownloadedUpdateSlot fresh;
    offer(good_offer(c.size));
    packages_.set_fallback(ScriptedAnswer::whole(content_));
    auto answer = download_full_package(lock_, shell_, data_dir(), runtime_dir(), fresh, setup());
    EXPECT_FALSE(fs::exists(partial_path()));
    if (!c.key) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(read_file(final_path()), content_);
      EXPECT_TRUE(fresh.copy());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(key_of(answer.error()), c.key);
      EXPECT_FALSE(fs::exists(final_path()));
      EXPECT_FALSE(fresh.copy());
    }
  }
  // Both candidates were fetched for the wrong size, each once: the size is checked before the
  // signature and moves on to the next candidate.
  auto paths = package_requests();
  // One request each for the unknown and the exact size, then two for the wrong size, which makes
  // four. The last two are therefore at positions 2 and 3.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[2], path_a);
  EXPECT_EQ(paths[3], path_b);
}

TEST_F(FullPackageDownload, ACandidateMissingAtEveryBaseGivesWayToTheNext) {
  offer(good_offer(5'000));
  packages_.push(ScriptedAnswer::whole("not here", 404));
  packages_.push(ScriptedAnswer::whole(content_));
  // What an earlier attempt could have left: the second candidate must start on an empty file.
  std::vector<fs::path> opened;
  auto s = setup();
  // Puts 9,000 wrong bytes in place before each opening. The package has only 5,000, so any bytes
  // not cut away would show up in the final file.
  s.open_partial = [&](const fs::path& path) {
    opened.push_back(path);
    write_file(path, package_bytes(9'000));
    return full_update::open_partial_file(path);
  };

  auto answer = download(s);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(read_file(final_path()), content_);
  // The partial file is opened once per candidate, even for the one that turns out to be missing
  // at both bases.
  EXPECT_EQ(opened, (std::vector<fs::path>{partial_path(), partial_path()}));
  EXPECT_EQ(package_requests(), (std::vector<std::string>{path_a, path_b}));
  // The summary's server was asked for each candidate first, and had neither.
  auto seen = summary_.requests();
  // The summary request comes first, followed by one failed request per candidate.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, path_a);
  EXPECT_EQ(seen[1].status, 404);
  EXPECT_EQ(seen[2].path, path_b);
}

TEST_F(FullPackageDownload, AnAnnouncedSizePastOneGibibyteIsRefusedBeforeTheBody) {
  Offer o = good_offer();
  // With a single candidate left, the one request counted below cannot hide a second attempt.
  o.locations.resize(1);
  offer(o);
  ScriptedAnswer huge;
  huge.announce_length = false;
  // This is 1024 * 1024 * 1024 + 1, one byte past the limit. The body holds a single byte, so the
  // refusal can come only from the announced length.
  huge.headers = {{"Content-Length", "1073741825"}};
  huge.body = "x";
  huge.close_after = 0;
  packages_.push(huge);

  auto answer = download();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.tooLarge");
  EXPECT_EQ(packages_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(partial_path()));
  // The update folder was created, but the refused download leaves nothing in it.
  EXPECT_TRUE(fs::is_empty(update_dir()));
  EXPECT_FALSE(slot_.copy());
}

TEST_F(FullPackageDownload, ABadSignatureKeepsNothing) {
  test_support::PackageSigner other;
  Offer o = good_offer();
  // The digest still matches, so the package gets as far as the signature check and fails there,
  // because another key signed it.
  o.sig = other.sign_package(platform, version, content_);
  offer(o);
  packages_.set_fallback(ScriptedAnswer::whole(content_));
  // An earlier record shows that a failed download does not replace or clear what the slot already
  // holds.
  slot_.replace({"/earlier", "1.0.5", "win32-x64", "s"});

  auto answer = download();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.invalidPackage");
  EXPECT_EQ(package_requests(), (std::vector<std::string>{path_a, path_b}));
  EXPECT_TRUE(fs::is_empty(update_dir()));
  EXPECT_EQ(slot_.copy()->version, "1.0.5");
}

// The real partial file on a disk with room for `room` bytes: a write past it, or a write-out of
// the buffer past it, fails as a full disk does.
class FillingPartialFile final : public full_update::PartialFile {
 public:
  FillingPartialFile(std::unique_ptr<full_update::PartialFile> file, std::uint64_t room)
      : file_(std::move(file)), room_(room) {}
  std::uint64_t len() const override { return file_->len(); }
  patch::SinkResult reset() override { return file_->reset(); }
  patch::SinkResult write(std::span<const std::uint8_t> bytes) override {
    // Bytes count as accepted while they still fit the room plus the buffer in front of it. With
    // no room, the first write that takes the total past the buffer size fails.
    if (file_->len() + bytes.size() > room_ + patch::FilePackageSink::file_sink_buffer_size) return full();
    return file_->write(bytes);
  }
  patch::SinkResult sync() override {
    // The write-out moves the whole buffer to disk, so the total must fit the room itself. With
    // 5,000 bytes and room for 4,000, each write passes and only this step fails.
    if (file_->len() > room_) return full();
    return file_->sync();
  }

 private:
  static patch::SinkResult full() { return std::unexpected(std::error_code(ENOSPC, std::system_category())); }
  std::unique_ptr<full_update::PartialFile> file_;
  std::uint64_t room_;
};

TEST_F(FullPackageDownload, ADiskThatFillsUpEndsTheDownloadAtOnce) {
  const struct {
    const char* what;
    std::size_t size;
    std::uint64_t room;
    // Says whether the partial file is still there afterwards: a failure while writing removes it,
    // a failure at the final write-out leaves it.
    bool partial_left;
  } cases[] = {
      // The buffer overflows onto the full disk during the download.
      {"while the package is written", 300'000, 0, false},
      // The package fits the buffer: only its final write-out fails.
      {"at the final write-out", 5'000, 4'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The content has to change before the offer is built, since the offer's digest and signature
    // are computed from it.
    content_ = package_bytes(c.size);
    offer(good_offer());
    packages_.set_fallback(ScriptedAnswer::whole(content_));
    // The server counts requests across both cases, so the check below compares with the count
    // before this one.
    const std::size_t asked_before = packages_.requests().size();
    auto s = setup();
    s.open_partial = [room = c.room](const fs::path& path)
        -> std::expected<std::unique_ptr<full_update::PartialFile>, std::error_code> {
      auto real = full_update::open_partial_file(path);
      if (!real) return real;
      // Wraps the real file, so the bytes do reach the partial path and only the fullness of the
      // disk is simulated.
      return std::make_unique<FillingPartialFile>(std::move(*real), room);
    };

    auto answer = download(s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(key_of(answer.error()), "agent.update.diskFull");
    // Another candidate would hit the same full disk, so the download stops after one request
    // although the offer names two.
    EXPECT_EQ(packages_.requests().size(), asked_before + 1) << "no further candidate";
    EXPECT_EQ(fs::exists(partial_path()), c.partial_left);
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(slot_.copy());
  }
}

TEST_F(FullPackageDownload, AnUpdatePathThatIsNoRealFolderIsLeftAlone) {
  offer(good_offer());
  const fs::path elsewhere = temp_ / "elsewhere";
  write_file(elsewhere / package_name, "someone else's file");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a file", [&] { write_file(update_dir(), "a file"); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, update_dir()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file or the link itself, not the folder the link points to. In the first case
    // nothing is there yet, and remove just returns false.
    fs::remove(update_dir());
    c.make();
    auto answer = download();
    ASSERT_FALSE(answer);
    EXPECT_EQ(key_of(answer.error()), "agent.update.saveFailed");
    EXPECT_TRUE(packages_.requests().empty());
  }
  EXPECT_EQ(read_file(elsewhere / package_name), "someone else's file");
  // The linked folder still holds its one file, so nothing was wiped or written through the link,
  // although that file bears the package's own name.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_FALSE(slot_.copy());
}

TEST_F(FullPackageDownload, OffersThatGiveNothingToFetch) {
  Offer without_hash = good_offer();
  // Without a digest the package cannot be checked by the program, so the offer is left for a
  // manual download.
  without_hash.hash = "";
  const struct {
    const char* what;
    std::string summary;
    const char* key;
  } cases[] = {
      {"no update", "{}", "agent.update.noUpdate"},
      {"no automatic candidate", summary_of(without_hash), "agent.update.fullManual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    summary_.set_summary(200, c.summary);
    auto answer = download();
    ASSERT_FALSE(answer);
    EXPECT_EQ(key_of(answer.error()), c.key);
  }
  // Neither case has anything to fetch, so the download ends before it creates the update folder.
  EXPECT_FALSE(fs::exists(update_dir()));

  // And a check that cannot reach any server answers its own error.
  auto s = setup();
  s.check.bases = {};
  auto answer = download(s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.checkFailed");
}

TEST_F(FullPackageDownload, AHeldUpdateLockAnswersBusyBeforeAnything) {
  offer(good_offer());
  // The lock stays taken as long as this value lives, which here is until the end of the test.
  auto held = lock_.try_take();
  ASSERT_TRUE(held);
  auto answer = download();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.busy");
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_TRUE(summary_.requests().empty());
}

// ---- The install, with no instance running ----

class FullPackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_dir());
    const std::string token(48, 'q');
    // The registry is empty, so an install has no instance to stop and the shell's steps are not
    // mixed with progress or close calls.
    manager_ = std::make_shared<manager::RuntimeInstanceManager>(
        data_dir(), runtime_dir(), token, instances::RuntimeInstanceRegistry{},
        support::Environment(std::map<std::string, std::string, std::less<>>{{"PATH", "/usr/bin:/bin"}}), instances::PortRange{1, 65535});
    network_ = network::create_network_manager(data_dir(), runtime_dir(), token,
                                               {.protection_key_file = temp_ / "key"})
                   .value();
  }

  fs::path data_dir() const { return temp_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }

  // A verified package at `path`, recorded in the slot.
  void record_package(const fs::path& path) {
    write_file(path, content_);
    slot_.replace({path, std::string(version), std::string(platform), signer_.sign_package(platform, version, content_)});
  }

  support::AgentResult<void> install() {
    return install_full_package(lock_, *manager_, *network_, slot_, shell_, starter_, signer_.public_key());
  }

  vandrelix::testing::TempDir temp_;
  std::shared_ptr<manager::RuntimeInstanceManager> manager_;
  std::unique_ptr<network::NetworkManager> network_;
  test_support::PackageSigner signer_;
  std::string content_ = package_bytes(3'000);
  patch::UpdateLock lock_;
  DownloadedUpdateSlot slot_;
  RecordingFullUpdateShell shell_;
  RecordingInstallerStarter starter_;
};

TEST_F(FullPackageInstall, RefusalsBeforeAnythingIsStopped) {
  auto answer = install();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.fullNotDownloaded");

  // A record whose file a later, failed download wiped.
  slot_.replace({data_dir() / "update" / package_name, std::string(version), std::string(platform), "s"});
  answer = install();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.invalidPackage");

  // The bad record is still in the slot, yet the answer is "busy", which shows that the lock is
  // asked for before the record is looked at.
  auto held = lock_.try_take();
  answer = install();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.busy");

  EXPECT_TRUE(starter_.starts().empty());
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(FullPackageInstall, APackageChangedSinceItsDownloadIsNotStarted) {
  const fs::path package = data_dir() / "update" / package_name;
  record_package(package);
  // One more byte after signing is enough. The install checks the file as it is now and does not
  // rely on the check made at download time.
  write_file(package, content_ + "!");
  auto answer = install();
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "agent.update.invalidPackage");
  EXPECT_TRUE(starter_.starts().empty());
  EXPECT_TRUE(shell_.calls().empty()) << "no instance was active: no step, no exit";
}

TEST_F(FullPackageInstall, ThePackageIsStartedItselfAndTheProgramExits) {
  const fs::path package = data_dir() / "update" / package_name;
  record_package(package);
  ASSERT_TRUE(install());
  // The package itself is the program and gets no arguments.
  EXPECT_EQ(starter_.starts(), (std::vector<RecordedStart>{{package, {}}}));
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{"exit"});
  // A successful start leaves the record in place too.
  EXPECT_TRUE(slot_.copy());
}

TEST_F(FullPackageInstall, OnlyARefusalForElevationGoesThroughPowerShell) {
  // A data folder under a name with an apostrophe and a right single quotation mark.
  const fs::path package = temp_ / "it's O\u2019Brien" / "update" / package_name;
  record_package(package);
  const RecordedStart direct{package, {}};
  const RecordedStart elevated{
      "powershell.exe",
      {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
       "Start-Process -FilePath '" + temp_.path().native() + "/it''s O\u2019\u2019Brien/update/" + package_name +
           "' -Verb RunAs"}};
  using Outcome = RecordingInstallerStarter::Outcome;
  // The second start is expected only after a refusal for elevation. EACCES is also a refusal, but
  // not that one, so it ends the install after the direct start.
  const struct {
    const char* what;
    std::vector<Outcome> script;
    std::vector<RecordedStart> starts;
    const char* key;  // null: started
  } cases[] = {
      {"elevation required", {RecordingInstallerStarter::elevation_required()}, {direct, elevated}, nullptr},
      {"elevation required, PowerShell missing",
       {RecordingInstallerStarter::elevation_required(), RecordingInstallerStarter::other_failure()},
       {direct, elevated},
       "agent.update.fullOpenFailed"},
      {"any other failure", {RecordingInstallerStarter::other_failure(EACCES)}, {direct}, "agent.update.fullOpenFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The starter and shell are new for each case, while the slot is shared. Its record survives
    // successful and failed installs, so one package serves all three cases.
    RecordingInstallerStarter starter;
    RecordingFullUpdateShell shell;
    starter.script(c.script);
    auto answer = install_full_package(lock_, *manager_, *network_, slot_, shell, starter, signer_.public_key());
    EXPECT_EQ(starter.starts(), c.starts);
    if (!c.key) {
      EXPECT_TRUE(answer);
      EXPECT_EQ(shell.calls(), std::vector<std::string>{"exit"});
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(key_of(answer.error()), c.key);
      // Without a started installer the program must not exit, whichever of the two starts failed.
      EXPECT_TRUE(shell.calls().empty());
    }
  }
}

}  // namespace
