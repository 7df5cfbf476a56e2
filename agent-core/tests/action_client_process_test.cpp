// The owner check with a listener of another user (nobody) on a runtime's port.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "manager/action_client.hpp"
#include "platform/process.hpp"
#include "support/required_cases.hpp"
#include "support/scripted_runtime.hpp"

namespace vandrelix::manager {
namespace {

using namespace std::chrono_literals;

// Listens on [::] at the port as nobody, IPv6 only, until its input ends.
constexpr const char* v6_only_listener = R"py(
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(8)
sys.stdin.read()
)py";

bool held_by(std::uint16_t port, uid_t uid) {
  auto listeners = sock_diag_listeners(port);
  return listeners && std::ranges::any_of(*listeners, [&](const TcpListener& l) { return l.uid == uid; });
}

TEST(LoopbackListeners, AnotherUsersIpv6OnlyListenerLeavesOurLoopbackListenerInCharge) {
  SKIP_OR_FAIL_UNLESS_ROOT();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::ScriptedRuntime runtime(0, R"({"ok":true,"data":7})");
  ASSERT_NE(runtime.port(), 0);

  platform::SpawnRequest request;
  request.program = "/usr/bin/setpriv";
  request.arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                       v6_only_listener, std::to_string(runtime.port())};
  request.environment = {"PATH=/usr/bin:/bin"};
  auto stranger = platform::spawn_process(request);
  ASSERT_TRUE(stranger.has_value());
  for (int i = 0; i < 3000 && !held_by(runtime.port(), nobody->pw_uid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(held_by(runtime.port(), nobody->pw_uid)) << "the stranger's listener did not come up";

  // 127.0.0.1 still leads only to our listener: the port is ours, and a call reaches it.
  EXPECT_TRUE(loopback_listener_owned_by(runtime.port(), ::geteuid()));
  LoopbackClient client(std::string(48, 'T'));
  auto answer = post_runtime_action(client, runtime.port(), "getRuntimeDirectoryInfo", Json::object(),
                                    "agent.runtime.unreachable", "agent.operation.failed");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json(7));
  EXPECT_EQ(runtime.bodies().size(), 1u);
  stranger->close_stdin();
}

}  // namespace
}  // namespace vandrelix::manager
