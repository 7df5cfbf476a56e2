#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vandrelix::platform {
namespace {

// Address and port are stored in network byte order, hence the conversions.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A listener on a port the system picked; the port and the socket.
std::pair<std::uint16_t, int> listen_anywhere() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  auto address = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return {ntohs(address.sin_port), fd};
}

TEST(LoopbackPortProbe, ListenerMakesThePortInUseAndItsEndFreesIt) {
  auto [port, listener] = listen_anywhere();
  auto held = probe_loopback_port(port);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), std::errc::address_in_use);
  ::close(listener);
  EXPECT_TRUE(probe_loopback_port(port).has_value());
}

TEST(LoopbackPortProbe, ConnectionsLeftInTimeWaitDoNotHoldThePort) {
  auto [port, listener] = listen_anywhere();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The connect above already completed through the listen queue, so one thread can play both
  // sides without blocking.
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // The server side closes first, as a runtime does after its answer: its end waits in TIME_WAIT.
  ::close(served);
  char c;
  // Zero means the server's close has arrived, which fixes the closing order before the client
  // closes too.
  EXPECT_EQ(::read(client, &c, 1), 0);
  ::close(client);
  ::close(listener);
  auto probed = probe_loopback_port(port);
  EXPECT_TRUE(probed.has_value()) << probed.error().message();
}

}  // namespace
}  // namespace vandrelix::platform
