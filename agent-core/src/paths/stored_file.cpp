#include "paths/stored_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/io_error.hpp"

namespace vandrelix::paths {

using support::last_errno;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_and_sync(const fs::path& temp, std::string_view bytes, mode_t mode) {
  // A leftover (or a link planted at the name) is removed and the file made anew, so the bytes
  // never go through a link and the file never keeps an older, wider mode.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return std::unexpected(last_errno());
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_errno());
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_errno());
  if (::close(fd.release()) != 0) return std::unexpected(last_errno());
  return {};
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "<stem>.tmp-<pid>" beside the target, for a pid with no process: a write cut short by a kill
// leaves its temporary file, and nothing else would ever remove it. A pid that runs (ours, or
// one reused by another program) keeps its file.
void remove_abandoned_temporaries(const fs::path& target) {
  std::string own = atomic_temp_path(target).filename().native();
  std::string prefix = own.substr(0, own.rfind('-') + 1);
  fs::path folder = target.parent_path();
  std::error_code error;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || name == own) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size());
    // A process id as it is written: 1 to 9 digits, no leading zero (pid 0 would mean our group).
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// The temporary sibling written and flushed, then put in place by `place` (rename or link); on a
// failure the temporary file is removed and the target left as it was.
template <class Place>
std::expected<void, std::error_code> write_through_temporary(const fs::path& target, std::string_view bytes,
                                                             mode_t mode, Place place) {
  remove_abandoned_temporaries(target);
  fs::path temp = atomic_temp_path(target);
  auto written = write_and_sync(temp, bytes, mode);
  if (written && place(temp, target) != 0) written = std::unexpected(last_errno());
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(target.parent_path());
  return {};
}

// The refusal of read_whole_file, which no errno names: it shows as "not a regular file".
class StoredFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "stored file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_a_regular_file() {
  static const StoredFileCategory category;
  return std::error_code(1, category);
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                           mode_t mode) {
  return write_through_temporary(target, bytes, mode, [](const fs::path& temp, const fs::path& to) {
    return ::rename(temp.c_str(), to.c_str());
  });
}

std::expected<void, std::error_code> write_new_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto linked = write_through_temporary(target, bytes, mode, [](const fs::path& temp, const fs::path& to) {
    return ::link(temp.c_str(), to.c_str());
  });
  // Linked or not, the temporary name goes; the target keeps the file.
  ::unlink(atomic_temp_path(target).c_str());
  return linked;
}

fs::path atomic_temp_path(const fs::path& target) {
  std::string name = target.filename().native();
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  fs::path temp = target;
  temp.replace_filename(stem + ".tmp-" + std::to_string(::getpid()));
  return temp;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  // Opened without blocking and judged on the open descriptor: a FIFO put in a stored file's place
  // would otherwise hold the open (and the start-up with it) until someone wrote to it, and a
  // check by name before the open could be answered by another file than the one read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> create_folders(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(support::errno_code(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(last_errno());
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    auto error = last_errno();
    // Made by someone else meanwhile is fine; a name taken by anything but a folder is not.
    if (error != std::errc::file_exists || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(error);
    }
  }
  return {};
}

}  // namespace vandrelix::paths
