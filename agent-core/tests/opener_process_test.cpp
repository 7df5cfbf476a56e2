// The openers with recording fakes of `xdg-open` and `gdbus` on the PATH they are given.
#include "platform/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/recording_fakes.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::platform {
namespace {

namespace fs = std::filesystem;

using testing::recorded_args;
using testing::wait_for_recorded_args;
using testing::wait_until_no_fake_runs;
using testing::write_recording_fake;

// True only for a failure with exactly this error; a success or another error gives false.
// Comparing with std::errc matches by meaning, so a system error code for the same condition
// counts as equal.
bool fails_with(const std::expected<void, std::error_code>& result, std::errc error) {
  return !result && result.error() == error;
}

struct Fakes {
  explicit Fakes(std::optional<int> gdbus_exit = 0) {
    fs::create_directories(bin);
    write_recording_fake(bin, "xdg-open", 0);
    if (gdbus_exit) write_recording_fake(bin, "gdbus", *gdbus_exit);
  }
  // The PATH names the fakes' folder alone, so a program without a fake is not found instead of
  // the machine's real one being started.
  Openers openers() const { return Openers({"PATH=" + bin.string(), "HOME=" + dir.path().string()}); }

  // Must be declared before bin, whose initializer uses its path.
  testing::TempDir dir;
  fs::path bin = dir.path() / "bin";
};

TEST(Openers, AFolderReachesTheFileManagerAsOneArgument) {
  Fakes f;
  // Quotes, a blank, a dollar sign and a semicolon would each change the meaning if the path went
  // through a shell. It has to arrive as one unchanged argument.
  fs::path folder = f.dir.path() / "my \"files\" it's $HOME; rm -rf x";
  fs::create_directories(folder);
  ASSERT_TRUE(f.openers().open_in_explorer(folder));
  EXPECT_EQ(wait_for_recorded_args(f.bin, "xdg-open"), std::vector<std::string>{folder.string()});
}

TEST(Openers, OnlyFoldersReachTheFileManager) {
  Fakes f;
  fs::path file = f.dir.path() / "run-me.sh";
  std::ofstream(file) << "#!/bin/sh\n";
  fs::create_directories(f.dir.path() / "linked-to");
  fs::create_symlink(file, f.dir.path() / "link-to-file");
  EXPECT_TRUE(fails_with(f.openers().open_in_explorer(file), std::errc::not_a_directory));
  // The link is followed to its target, so a link to a file is refused just like the file.
  EXPECT_TRUE(fails_with(f.openers().open_in_explorer(f.dir.path() / "link-to-file"), std::errc::not_a_directory));
  EXPECT_TRUE(fails_with(f.openers().open_in_explorer(f.dir.path() / "missing"), std::errc::no_such_file_or_directory));
  // A relative path is refused for its form, which is why the error is invalid_argument and not a
  // missing file.
  EXPECT_TRUE(fails_with(f.openers().open_in_explorer("linked-to"), std::errc::invalid_argument));
  // A program started by mistake would record its arguments a little later. Without this wait the
  // check below could pass too early.
  wait_until_no_fake_runs(f.bin);
  EXPECT_FALSE(recorded_args(f.bin, "xdg-open"));
}

TEST(Openers, TheBrowserGetsOnlyHttpLinksInTheParsersForm) {
  Fakes f;
  // Refused are other schemes in either case, a plain path, a host name without a scheme and an
  // empty text.
  for (std::string_view refused : {"file:///etc/passwd", "/usr/bin/xterm", "FILE:/x", "javascript:alert(1)",
                                   "smb://host/share", "vandrelix.app", "", "mailto:a@b"}) {
    EXPECT_TRUE(fails_with(f.openers().open_url_in_browser(refused), std::errc::invalid_argument))
        << refused;
  }
  wait_until_no_fake_runs(f.bin);
  EXPECT_FALSE(recorded_args(f.bin, "xdg-open"));
  // Scheme and host become lower case, the default port 443 is dropped, and blanks turn into %20.
  // The %20 already in the query stays as it is and does not become %2520.
  ASSERT_TRUE(f.openers().open_url_in_browser("HTTPS://Vandrelix.App:443/a b/?q=1&r=%20x#part two"));
  EXPECT_EQ(wait_for_recorded_args(f.bin, "xdg-open"),
            std::vector<std::string>{"https://vandrelix.app/a%20b/?q=1&r=%20x#part%20two"});
}

TEST(Openers, AFileIsShownSelectedThroughTheFileManagersBusCall) {
  Fakes f;
  fs::path folder = f.dir.path() / "a b's";
  fs::create_directories(folder);
  fs::path file = folder / "report \"1\".txt";
  std::ofstream(file) << "x";
  // The names contain a blank and both kinds of quotes, since the URI is placed inside a quoted
  // list in one gdbus argument. The apostrophe must be written as %27, or it would end the quoted
  // text early.
  ASSERT_TRUE(f.openers().reveal_file(file));
  // Not waited for: the call is seen once the program has recorded it.
  EXPECT_EQ(wait_for_recorded_args(f.bin, "gdbus"), (std::vector<std::string>{
                       "call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                       "org.freedesktop.FileManager1.ShowItems",
                       "['" + file_uri(file) + "']", "''"}));
  EXPECT_TRUE(file_uri(file).starts_with("file:///")) << file_uri(file);
  EXPECT_TRUE(file_uri(file).ends_with("/a%20b%27s/report%20%221%22.txt")) << file_uri(file);
  wait_until_no_fake_runs(f.bin);
  // The bus call reported success, so the fallback through xdg-open must not run as well.
  EXPECT_FALSE(recorded_args(f.bin, "xdg-open"));
}

TEST(Openers, WithoutAFileManagerTheFilesFolderIsOpened) {
  // Two ways to have no file manager on the bus: gdbus runs and exits with 1, or it cannot be
  // started at all. Both must end with the file's folder being opened.
  for (std::optional<int> gdbus : {std::optional<int>(1), std::optional<int>()}) {
    Fakes f(gdbus);
    fs::path file = f.dir.path() / "report.txt";
    std::ofstream(file) << "x";
    ASSERT_TRUE(f.openers().reveal_file(file));
    EXPECT_EQ(wait_for_recorded_args(f.bin, "xdg-open"), std::vector<std::string>{f.dir.path().string()});
  }
}

// Our standard output and error, sent to two files while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr") {
    // Flushes what is still buffered before the descriptors change, or earlier output would land
    // in the captured files.
    std::fflush(nullptr);
    redirect(STDOUT_FILENO, out_, saved_out_);
    redirect(STDERR_FILENO, err_, saved_err_);
  }
  ~CapturedOutput() { restore(); }
  // Our streams back; gives what was written to each.
  std::pair<std::string, std::string> restore() {
    // After the first call the saved descriptor is -1, so the destructor's call does not restore
    // twice.
    if (saved_out_ >= 0) {
      // Our own buffered output has to reach the files before the descriptors are switched back.
      std::fflush(nullptr);
      ::dup2(saved_out_, STDOUT_FILENO);
      ::dup2(saved_err_, STDERR_FILENO);
      ::close(saved_out_);
      ::close(saved_err_);
      saved_out_ = saved_err_ = -1;
    }
    auto read = [](const fs::path& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    return {read(out_), read(err_)};
  }

 private:
  static void redirect(int fd, const fs::path& file, int& saved) {
    // The duplicate keeps the original stream open while fd points at the file; restore puts it
    // back from there.
    saved = ::dup(fd);
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  fs::path out_;
  fs::path err_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A program's complaints are seen on our standard error. The file manager's answer to the bus
// call, "()" on every reveal, is not ours to print: the bus call's output goes nowhere.
TEST(Openers, TheProgramsWriteToOurErrorAndOnlyTheFileOpenerToOurOutput) {
  Fakes f;
  for (const char* name : {"xdg-open", "gdbus"}) {
    std::ofstream(f.bin / name, std::ios::trunc)
        << "#!/bin/sh\n"
        << "echo \"$(/usr/bin/basename \"$0\") says out\"\n"
        << "echo \"$(/usr/bin/basename \"$0\") says err\" >&2\n"
        << "printf '%s\\0' \"$@\" > \"$0.args.tmp\" && /bin/mv \"$0.args.tmp\" \"$0.args\"\n"
        << "exit 0\n";
  }
  fs::path file = f.dir.path() / "report.txt";
  std::ofstream(file) << "x";
  CapturedOutput output(f.dir.path());
  bool opened = f.openers().open_in_explorer(f.dir.path()).has_value();
  bool revealed = f.openers().reveal_file(file).has_value();
  wait_for_recorded_args(f.bin, "xdg-open");
  wait_for_recorded_args(f.bin, "gdbus");
  wait_until_no_fake_runs(f.bin);
  auto [out, err] = output.restore();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(revealed);
  EXPECT_EQ(out, "xdg-open says out\n");
  for (const char* name : {"xdg-open", "gdbus"}) {
    EXPECT_NE(err.find(std::string(name) + " says err\n"), std::string::npos) << err;
  }
}

TEST(Openers, AProgramThatCannotStartIsTheCallersError) {
  // An empty folder as the whole PATH means xdg-open is not found, and this must come back from
  // the call itself.
  testing::TempDir empty;
  Openers openers({"PATH=" + empty.path().string()});
  EXPECT_TRUE(fails_with(openers.open_in_explorer(empty.path()), std::errc::no_such_file_or_directory));
  EXPECT_TRUE(fails_with(openers.open_url_in_browser("https://vandrelix.app/"), std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace vandrelix::platform
