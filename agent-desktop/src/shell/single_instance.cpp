#include "shell/single_instance.hpp"

#include "platform/process.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace vandrelix::shell {

namespace {

namespace fs = std::filesystem;
using platform::FileDescriptor;

// How long one side waits for the other during a hand-over; a peer that stalls is given up.
constexpr auto handover_limit = std::chrono::seconds(5);
// A hand-over holds a working folder and the arguments; anything longer is not one.
constexpr std::size_t max_message_bytes = 1 << 20;

ShellError os_error(std::string_view what, int error) {
  return {fmt::format("single-instance guard: {}: {}", what, support::describe_io_error(support::errno_code(error)))};
}

// Reached through the folder's descriptor, so a folder path of any length fits the socket address.
std::string address_path(const FileDescriptor& folder, const std::string& file_name) {
  return fmt::format("/proc/self/fd/{}/{}", folder.get(), file_name);
}

ShellResult<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ShellError{"single-instance guard: socket path too long"});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool peer_is_our_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void set_timeout(int fd, int option, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The working folder, then each argument, each ended by a NUL byte.
std::string encode(const SecondStart& start) {
  std::string message = start.working_dir;
  message.push_back('\0');
  for (const auto& argument : start.arguments) {
    message += argument;
    message.push_back('\0');
  }
  return message;
}

std::optional<SecondStart> decode(std::string_view message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  SecondStart start;
  bool first = true;
  while (!message.empty()) {
    auto end = message.find('\0');
    std::string part(message.substr(0, end));
    message.remove_prefix(end + 1);
    if (first) {
      start.working_dir = std::move(part);
      first = false;
    } else {
      start.arguments.push_back(std::move(part));
    }
  }
  return start;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything up to the end of the stream; none on an error, a time-out or too much.
std::optional<std::string> receive_all(int fd) {
  std::string received;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > max_message_bytes) return std::nullopt;
  }
}

// Holds the lock file's flock while one start decides whether it is the running copy.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

struct SingleInstanceGuard::Impl {
  FileDescriptor folder;
  FileDescriptor lock_file;
  FileDescriptor listener;
  FileDescriptor wake;  // an eventfd that ends the serving thread
  std::string socket_name;
  fs::path socket_path;
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
  std::thread server;
  // Who gets what later starts hand over; until there is one, it is held here.
  std::mutex delivery;
  std::function<void(SecondStart)> on_second_start;
  std::vector<SecondStart> held;

  void answer_later_starts();
  void take(SecondStart start);
  void remove_socket_if_ours();
};

namespace {

void hand_on(const std::function<void(SecondStart)>& on_second_start, SecondStart start) {
  try {
    on_second_start(std::move(start));
  } catch (const std::exception& error) {
    support::diagnostic(fmt::format("single-instance guard: the hand-over failed: {}", error.what()));
  }
}

}  // namespace

void SingleInstanceGuard::Impl::answer_later_starts() {
  while (true) {
    pollfd waits[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      support::diagnostic(os_error("wait for a later start", errno).message);
      return;
    }
    if (waits[1].revents != 0) return;
    FileDescriptor peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid() || !peer_is_our_user(peer.get())) continue;
    set_timeout(peer.get(), SO_RCVTIMEO, handover_limit);
    auto message = receive_all(peer.get());
    auto start = message ? decode(*message) : std::nullopt;
    if (!start) continue;
    take(std::move(*start));
    // Closing the connection tells the later start that it was heard.
  }
}

void SingleInstanceGuard::Impl::take(SecondStart start) {
  std::lock_guard lock(delivery);
  if (on_second_start) {
    hand_on(on_second_start, std::move(start));
  } else {
    held.push_back(std::move(start));
  }
}

void SingleInstanceGuard::Impl::remove_socket_if_ours() {
  FileLock lock(lock_file.get());
  struct stat st {};
  if (::fstatat(folder.get(), socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socket_device &&
      st.st_ino == socket_inode) {
    ::unlinkat(folder.get(), socket_name.c_str(), 0);
  }
}

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (impl_->server.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
    impl_->server.join();
  }
  impl_->listener.reset();
  impl_->remove_socket_if_ours();
}

void SingleInstanceGuard::serve(std::function<void(SecondStart)> on_second_start) {
  std::lock_guard lock(impl_->delivery);
  if (impl_->on_second_start) return;
  impl_->on_second_start = std::move(on_second_start);
  for (auto& start : impl_->held) hand_on(impl_->on_second_start, std::move(start));
  impl_->held.clear();
}

const fs::path& SingleInstanceGuard::socket_path() const { return impl_->socket_path; }

ShellResult<GuardOutcome> acquire_single_instance(const fs::path& folder, const std::string& name,
                                                  const SecondStart& start) {
  auto impl = std::make_unique<SingleInstanceGuard::Impl>();
  impl->folder = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!impl->folder.valid()) return std::unexpected(os_error(fmt::format("open {}", folder.string()), errno));
  impl->socket_name = name + ".sock";
  impl->socket_path = folder / impl->socket_name;
  std::string lock_name = name + ".lock";
  impl->lock_file =
      FileDescriptor(::openat(impl->folder.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock_file.valid()) return std::unexpected(os_error("open the lock file", errno));
  auto address = socket_address(address_path(impl->folder, impl->socket_name));
  if (!address) return std::unexpected(address.error());
  impl->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake.valid()) return std::unexpected(os_error("eventfd", errno));

  FileLock lock(impl->lock_file.get());

  // A running copy of our own user answers the connection; a refused one is a socket left behind.
  FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid()) return std::unexpected(os_error("socket", errno));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
      peer_is_our_user(client.get())) {
    set_timeout(client.get(), SO_SNDTIMEO, handover_limit);
    set_timeout(client.get(), SO_RCVTIMEO, handover_limit);
    // Only the copy's closing of the connection says it was heard; a copy that stalls or drops
    // the hand-over has not been brought forward, and this start did not succeed.
    bool answered = send_all(client.get(), encode(start)) && ::shutdown(client.get(), SHUT_WR) == 0 &&
                    receive_all(client.get()).has_value();
    if (!answered) return std::unexpected(ShellError{"single-instance guard: the running copy did not answer"});
    return GuardOutcome{HandedOver{}};
  }
  client.reset();

  if (::unlinkat(impl->folder.get(), impl->socket_name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(os_error("remove the old socket", errno));
  }
  impl->listener = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return std::unexpected(os_error("socket", errno));
  // The mode of an unbound socket becomes the mode of the file that bind makes.
  ::fchmod(impl->listener.get(), 0600);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(os_error("bind", errno));
  }
  struct stat st {};
  if (::fstatat(impl->folder.get(), impl->socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error("look at the socket", errno));
  }
  impl->socket_device = st.st_dev;
  impl->socket_inode = st.st_ino;
  if (::listen(impl->listener.get(), 16) != 0) {
    int error = errno;
    ::unlinkat(impl->folder.get(), impl->socket_name.c_str(), 0);
    return std::unexpected(os_error("listen", error));
  }
  try {
    impl->server = std::thread([impl = impl.get()] {
      ::pthread_setname_np(::pthread_self(), "vandrelix-guard");
      impl->answer_later_starts();
    });
  } catch (const std::system_error& error) {
    ::unlinkat(impl->folder.get(), impl->socket_name.c_str(), 0);
    return std::unexpected(os_error("start the answering thread", error.code().value()));
  }
  return GuardOutcome{std::make_unique<SingleInstanceGuard>(std::move(impl))};
}

}  // namespace vandrelix::shell
