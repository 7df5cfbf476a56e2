#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vandrelix::platform {

std::expected<void, std::error_code> probe_loopback_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Linux refuses a bind over TIME_WAIT connections without this; it still refuses a port that
  // has a listener, which is the case the test is for.
  int yes = 1;
  int rc = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (rc == 0) rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc == 0) rc = ::listen(fd, 128);
  int error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  return {};
}

}  // namespace vandrelix::platform
