#include "manager/action_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/diagnostics.hpp"
#include "support/scripted_runtime.hpp"

namespace vandrelix::manager {
namespace {

// ConnectionKeepingRuntime searches the request head for this very value, so the clients that talk
// to it must be built with it.
const std::string token(48, 'T');
using testing::ScriptedRuntime;

TEST(RuntimeActionBody, MembersInByteOrderWithTheRequestId) {
  // The keys are given out of order at both levels, z before a and y before b, so the expected
  // text shows that nested objects are sorted too. The last argument ends up as the tail of the
  // request id.
  EXPECT_EQ(runtime_action_body("applyNetworkConfig", Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}, 1700000000123),
            R"({"action":"applyNetworkConfig","data":{"a":{"b":null,"y":true},"z":1},)"
            R"("request_id":"agent-applyNetworkConfig-1700000000123"})");
  EXPECT_EQ(runtime_action_body("getRuntimeDirectoryInfo", Json::object(), 0),
            R"({"action":"getRuntimeDirectoryInfo","data":{},"request_id":"agent-getRuntimeDirectoryInfo-0"})");
}

TEST(PostRuntimeAction, AnswersAsTheRuntimeGaveThem) {
  ScriptedRuntime runtime;
  LoopbackClient client(token);
  const auto bad = support::make_agent_error("agent.network.runtimeFailed").text();
  const struct {
    const char* name;
    int status;
    std::string body;
    // The alternative held picks the branch in the loop below. Error texts are spelled as
    // std::string because a bare literal would convert to Json just as well.
    std::variant<Json, std::string> result;  // data, or the error text
    std::string line;                        // the diagnostic line, if any
  } cases[] = {
      {"ok with data", 200, R"({"ok":true,"data":{"x":[1,2]}})", Json{{"x", {1, 2}}}, ""},
      {"ok without data", 200, R"({"ok":true})", Json::object(), ""},
      {"ok with null data", 200, R"({"ok":true,"data":null})", Json(nullptr), ""},
      {"ok false without error", 200, R"({"ok":false})", bad, "[Vandrelix] Runtime action failed with HTTP 200"},
      {"ok not a boolean", 200, R"({"ok":1})", bad, "[Vandrelix] Runtime action failed with HTTP 200"},
      {"500 with ok true", 500, R"({"ok":true})", bad, "[Vandrelix] Runtime action failed with HTTP 500"},
      {"error text", 400, R"({"ok":false,"error":"Proxy từ chối \"x\""})", std::string("Proxy từ chối \"x\""), ""},
      {"empty error text", 400, R"({"error":""})", std::string(""), ""},
      {"error object", 200, R"({"ok":false,"error":{"message":"bad secret","code":3}})", std::string("bad secret"), ""},
      {"error object without text", 200, R"({"ok":false,"error":{"message":3}})", bad,
       "[Vandrelix] Runtime action failed with HTTP 200"},
      {"empty body", 200, "", bad,
       "[Vandrelix] network operation failed (agent.network.runtimeFailed): error decoding response body"},
      {"HTML page", 200, "<html></html>", bad,
       "[Vandrelix] network operation failed (agent.network.runtimeFailed): error decoding response body"},
      {"redirect is not followed", 302, R"({"ok":true})", bad, "[Vandrelix] Runtime action failed with HTTP 302"},
  };
  // Each on a connection of its own, then all on kept connections.
  for (bool kept : {false, true}) {
    // Declared outside the case loop so that in the second round one hold spans all cases. In the
    // first round it stays empty.
    std::optional<LoopbackClient::ConnectionHold> hold;
    if (kept) hold.emplace(client.hold_connections(runtime.port()));
    for (const auto& c : cases) {
      runtime.answer(c.status, c.body);
      // A fresh capture per case, made before the call, keeps one case's line from showing up in
      // the next one's comparison.
      support::DiagnosticCapture capture;
      auto result = post_runtime_action(client, runtime.port(), "applyNetworkConfig", Json{{"mode", "direct"}},
                                        "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
      if (auto* data = std::get_if<Json>(&c.result)) {
        // This has to stop the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(result.has_value()) << c.name << (kept ? ", kept" : "");
        EXPECT_EQ(*result, *data) << c.name;
      } else {
        ASSERT_FALSE(result.has_value()) << c.name << (kept ? ", kept" : "");
        EXPECT_EQ(result.error(), std::get<std::string>(c.result)) << c.name;
      }
      // An error text that the runtime itself supplied is passed on without a log line; the
      // generic error comes with one that gives the HTTP status or the decoding failure.
      EXPECT_EQ(capture.text(), c.line.empty() ? "" : c.line + "\n") << c.name;
    }
  }
  auto bodies = runtime.bodies();
  // Thirteen cases in two rounds make 26 bodies, so a request sent twice or a redirect followed
  // with its body would be noticed here.
  ASSERT_EQ(bodies.size(), 2 * std::size(cases));
  // Just the start is compared, because this call takes no time argument and the end of the
  // request id differs from run to run.
  EXPECT_TRUE(bodies[0].starts_with(R"({"action":"applyNetworkConfig","data":{"mode":"direct"},"request_id":"agent-applyNetworkConfig-)"))
      << bodies[0];
  for (const auto& t : runtime.tokens()) EXPECT_EQ(t, token);
  for (const auto& t : runtime.content_types()) EXPECT_EQ(t, "application/json");
}

TEST(PostRuntimeAction, NothingListeningIsNoAnswer) {
  // A port that was just free: bound and closed again.
  std::uint16_t port;
  {
    ScriptedRuntime gone;
    port = gone.port();
  }
  LoopbackClient client(token);
  support::DiagnosticCapture capture;
  auto result = post_runtime_action(client, port, "getRuntimeDirectoryInfo", Json::object(), "agent.runtime.unreachable",
                                    "agent.operation.failed");
  ASSERT_FALSE(result.has_value());
  // Of the two keys passed in, the first is for a runtime that could not be reached and the second
  // for an answer that could not be used.
  EXPECT_EQ(result.error(), support::make_agent_error("agent.runtime.unreachable").text());
  // The detail after the prefix is left open, as it is the wording of the failed connection
  // attempt.
  EXPECT_TRUE(capture.text().starts_with("[Vandrelix] network operation failed (agent.runtime.unreachable): "));
}

TEST(PostRuntimeAction, TheTokenGoesOnlyToThisUsersListenerAndOnlyAsPlainText) {
  ScriptedRuntime runtime;
  runtime.answer(200, R"({"ok":true})");
  EXPECT_TRUE(loopback_listener_owned_by(runtime.port(), ::geteuid()));
  EXPECT_FALSE(loopback_listener_owned_by(runtime.port(), ::geteuid() + 1));

  // Expecting the next user id makes this test's own listener look like a stranger's, so no second
  // account is needed.
  LoopbackClient someone_elses(token, {.listener_owner = ::geteuid() + 1});
  support::DiagnosticCapture capture;
  auto refused = post_runtime_action(someone_elses, runtime.port(), "testNetworkConfig", Json::object(),
                                     "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), support::make_agent_error("agent.network.runtimeUnreachable").text());
  // To the probe, a listener of another user counts the same as no listener at all.
  EXPECT_EQ(probe_runtime_readiness(someone_elses, runtime.port()), Readiness::not_listening);

  // The first token would end its header line and start a header of its own, the second ends in a
  // space and the third is empty.
  for (std::string bad : {std::string("tok\r\nx-evil: 1") + std::string(40, 'a'), std::string(48, 'a') + " ", std::string()}) {
    LoopbackClient injected(bad);
    EXPECT_FALSE(post_runtime_action(injected, runtime.port(), "testNetworkConfig", Json::object(),
                                     "agent.network.runtimeUnreachable", "agent.network.runtimeFailed")
                     .has_value());
  }
  // The runtime was set to answer ok throughout, so the failures above come from the client's own
  // refusal and not from the answer.
  EXPECT_TRUE(runtime.bodies().empty()) << "nothing was sent";
}

TEST(PostRuntimeAction, AnAnswerThatBreaksOrOverflowsIsABadAnswer) {
  ScriptedRuntime runtime;
  LoopbackClient client(token);
  const std::string line = "[Vandrelix] network operation failed (agent.network.runtimeFailed): ";
  // The brackets balance, so this is well-formed JSON and can be turned down for its depth alone.
  // At 200,019 bytes it is also far below the size cap.
  const std::string deep = R"({"ok":true,"data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // Pads the data string until the whole body has the asked size. The text around the padding
  // takes 19 + 2 = 21 bytes, and a smaller size would make the unsigned subtraction wrap.
  auto answer_of_size = [](std::size_t size) {
    std::string head = R"({"ok":true,"data":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const struct {
    const char* name;
    // A function, so that the bodies of some eight million bytes are built when their case runs
    // and not all at once with the table.
    std::function<void()> script;
    std::string detail;  // after the line's prefix; empty: the answer is read
  } cases[] = {
      {"nested past the depth cap", [&] { runtime.answer(200, deep); }, "error decoding response body"},
      {"one byte past the size cap", [&] { runtime.answer(200, answer_of_size(max_runtime_answer_size + 1)); },
       "the answer is longer than 8388608 bytes"},
      {"exactly the size cap", [&] { runtime.answer(200, answer_of_size(max_runtime_answer_size)); }, ""},
      {"cut off inside the body", [&] { runtime.answer_cut_short(200, R"({"ok":true,"data":{"x":1}})", 6); },
       "Transferred a partial file"},
  };
  // Each on a connection of its own, then on kept connections: a broken answer ends its connection.
  for (bool kept : {false, true}) {
    // The hold outlives the broken answers, so in the second round a case also shows that the
    // client recovered from the one before it.
    std::optional<LoopbackClient::ConnectionHold> hold;
    if (kept) hold.emplace(client.hold_connections(runtime.port()));
    for (const auto& c : cases) {
      c.script();
      support::DiagnosticCapture capture;
      auto result = post_runtime_action(client, runtime.port(), "applyNetworkConfig", Json::object(),
                                        "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
      if (c.detail.empty()) {
        ASSERT_TRUE(result.has_value()) << c.name << (kept ? ", kept" : "");
        // The cap counts the whole body, while the result is just the padded string: 8388608 - 21
        // = 8388587 characters.
        EXPECT_EQ(result->get_ref<const std::string&>().size(), max_runtime_answer_size - 21) << c.name;
        EXPECT_EQ(capture.text(), "") << c.name;
        continue;
      }
      ASSERT_FALSE(result.has_value()) << c.name << (kept ? ", kept" : "");
      EXPECT_EQ(result.error(), support::make_agent_error("agent.network.runtimeFailed").text()) << c.name;
      EXPECT_EQ(capture.text(), line + c.detail + "\n") << c.name;
    }
  }
}

// A runtime's action endpoint on plain sockets, for what a connection does between answers. Every
// answer leaves the connection open as far as HTTP/1.1 goes; the stand-in then keeps it, closes it
// at once, or reads the next request on it and closes it unanswered.
class ConnectionKeepingRuntime {
 public:
  enum class Between { keep, close_after_answer, drop_second_request };

  // There is one entry per accepted connection, in the order of acceptance. The serving threads
  // change it under mutex_.
  struct Connection {
    // Counts requests read in full, including the one that drop_second_request leaves unanswered.
    int requests = 0;
    int with_token = 0;  // requests that carried the agent token
    // Set when reading ends before another whole request has arrived. It stays false where the
    // server closes first, because serve() then leaves its loop without reading again.
    bool closed_by_client = false;
  };

  explicit ConnectionKeepingRuntime(Between between) : between_(between) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the address is zero, so the kernel picks a free one at bind, and getsockname
    // then writes the chosen port back into the same structure.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started in the constructor's body, when all members are initialised; the thread uses the
    // mutex and the lists, which are declared after acceptor_.
    acceptor_ = std::thread([this] {
      for (;;) {
        // Shutting down the listener in the destructor makes this fail, which is how the accepting
        // thread ends.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Held across the three insertions, so the new connection's entry and descriptor are both
        // in place before its thread can get the lock.
        std::lock_guard lock(mutex_);
        connections_.emplace_back();
        fds_.push_back(fd);
        // The thread gets an index and not a reference, because connections_ may move its elements
        // when it grows.
        servers_.emplace_back([this, fd, index = connections_.size() - 1] { serve(fd, index); });
      }
    });
  }

  // The order matters. Shutting the listener ends the acceptor, after whose join no thread or
  // descriptor is added; shutting the connections then wakes threads blocked in recv so that they
  // can be joined.
  ~ConnectionKeepingRuntime() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      // Released before the joins below, as a serving thread takes the same lock on its way out
      // and would otherwise never finish.
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    // Closed after the joins, so that no descriptor number can be reused while a thread still
    // works with it.
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // The connections in the order they came, once `done` holds for them (or after a long grace).
  std::vector<Connection> connections(std::function<bool(const std::vector<Connection>&)> done = nullptr) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the lock held. A timeout is not reported: the list is returned as it
    // stands, so callers check it again.
    if (done) changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(connections_); });
    return connections_;
  }

 private:
  // Runs on a thread of its own for one connection and goes round once per request, with n as the
  // request's number on that connection.
  void serve(int fd, std::size_t index) {
    // Keeps bytes received beyond the current request, which belong to the next one.
    std::string pending;
    for (int n = 1;; ++n) {
      auto request = read_request(fd, pending);
      std::lock_guard lock(mutex_);
      auto& c = connections_[index];
      // Notifying before the changes is fine here: the lock is held to the end of the round, so a
      // waiter sees the finished counts. Since counting also comes before the answer is sent, a
      // client that has its answer can rely on the count.
      changed_.notify_all();
      if (!request) {
        c.closed_by_client = true;
        return;
      }
      ++c.requests;
      if (request->find("\r\nx-vandrelix-agent-token: " + token + "\r\n") != std::string::npos) ++c.with_token;
      // The request has been read and counted by now, so the client sees its connection end after
      // sending and before any answer.
      if (between_ == Between::drop_second_request && n == 2) break;
      // The data is the request's number on this connection: 1 means a new connection, 2 or more a
      // reused one.
      std::string body = R"({"ok":true,"data":)" + std::to_string(n) + "}";
      // No Connection: close header is sent, even when the socket is closed right afterwards, so
      // the client cannot tell from the answer.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and could end the whole test program.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
      if (between_ == Between::close_after_answer) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // One request, head and body; none once the client has closed the connection.
  static std::optional<std::string> read_request(int fd, std::string& pending) {
    // Appends what one recv returns. False stands for the end of the stream and for an error
    // alike.
    auto fill = [&] {
      char buffer[4096];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
      return got > 0;
    };
    std::size_t end;
    // A request may arrive in pieces, so the search is repeated over all pending bytes until the
    // blank line after the head is there.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::size_t length = 0;
    // The position check keeps a match in the body from counting as a header. Without the header
    // the body is taken as empty.
    if (auto at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
      // The header name with its colon and space is 16 characters long; stoul stops at the line
      // end after the digits.
      length = std::stoul(pending.substr(at + 16));
    }
    while (pending.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    // The 4 is the blank line's CR LF CR LF. With the head's end at 120 and a length of 30, the
    // request is the first 154 bytes and the rest stays pending.
    std::string request = pending.substr(0, end + 4 + length);
    pending.erase(0, request.size());
    return request;
  }

  Between between_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards connections_ and fds_ while threads run; mutable so that the const connections() can
  // lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::vector<int> fds_;
  std::vector<std::thread> servers_;
};

// Under a hold, calls go on one connection, which the hold's end closes; without one, each call has
// its own. A runtime that closes a kept connection, after its answer or on the next request, still
// answers every call: the request goes again on a new connection, with the token.
TEST(PostRuntimeAction, AHoldKeepsOneConnectionAndARuntimeThatClosesItIsStillAnswered) {
  using Between = ConnectionKeepingRuntime::Between;
  using Connection = ConnectionKeepingRuntime::Connection;
  const struct {
    const char* name;
    Between between;
    // For the last case: connection 1 answers call 1 and drops call 2, which goes again as the
    // first request of connection 2. That one drops call 3, which connection 3 answers. This gives
    // requests 2, 2, 1 and answers 1, 1, 1.
    std::vector<int> requests_per_connection;  // while the hold lives
    std::vector<int> answers;                  // the data of each of three calls
  } cases[] = {
      {"kept", Between::keep, {3}, {1, 2, 3}},
      {"closed after each answer", Between::close_after_answer, {1, 1, 1}, {1, 1, 1}},
      {"closed on the next request", Between::drop_second_request, {2, 2, 1}, {1, 1, 1}},
  };
  LoopbackClient client(token);
  for (const auto& c : cases) {
    ConnectionKeepingRuntime runtime(c.between);
    {
      // The inner scope ends the hold before the connections are examined, as its end is what
      // closes the kept one.
      auto hold = client.hold_connections(runtime.port());
      for (int answer : c.answers) {
        support::DiagnosticCapture capture;
        auto result = post_runtime_action(client, runtime.port(), "getRuntimeDirectoryInfo", Json::object(),
                                          "agent.runtime.unreachable", "agent.operation.failed");
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        EXPECT_EQ(*result, Json(answer)) << c.name;
        // A request that had to be sent again leaves no trace in the diagnostics.
        EXPECT_EQ(capture.text(), "") << c.name;
      }
    }
    auto seen = runtime.connections();
    std::vector<int> requests;
    for (const auto& connection : seen) {
      requests.push_back(connection.requests);
      // Dropped requests are counted as well, so this covers both the first attempt and the
      // repeated one.
      EXPECT_EQ(connection.with_token, connection.requests) << c.name;
    }
    EXPECT_EQ(requests, c.requests_per_connection) << c.name;
    if (c.between == Between::keep) {
      // The server notices the close on its own thread some time later, so this waits for it.
      // Index 0 exists because the calls above were answered.
      auto closed = runtime.connections([](const std::vector<Connection>& all) { return all[0].closed_by_client; });
      EXPECT_TRUE(closed[0].closed_by_client) << "the hold's end closes the kept connection";
    }
  }

  // The same client is used again now that its holds are gone, to show that holding does not
  // outlast them.
  ConnectionKeepingRuntime runtime(Between::keep);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(post_runtime_action(client, runtime.port(), "getRuntimeDirectoryInfo", Json::object(),
                                    "agent.runtime.unreachable", "agent.operation.failed"));
  }
  // The size is tested first, so the two indexes are valid whenever they are read.
  auto unheld = runtime.connections([](const std::vector<Connection>& all) {
    return all.size() == 2 && all[0].closed_by_client && all[1].closed_by_client;
  });
  ASSERT_EQ(unheld.size(), 2u) << "without a hold each call has a connection of its own";
  EXPECT_TRUE(unheld[0].closed_by_client && unheld[1].closed_by_client) << "and closes it when answered";
}

TEST(ReadinessProbe, AnyTwoHundredIsReady) {
  ScriptedRuntime runtime;
  LoopbackClient client(token);
  // Covers both ends of the 2xx range. The 301 counts as not ready, whatever its target might be.
  for (auto [status, ready] : {std::pair{200, Readiness::ready},
                               {204, Readiness::ready},
                               {299, Readiness::ready},
                               {404, Readiness::not_ready},
                               {503, Readiness::not_ready},
                               {301, Readiness::not_ready}}) {
    runtime.answer(status, "");
    EXPECT_EQ(probe_runtime_readiness(client, runtime.port()), ready) << status;
  }
  // The probe carries the token just as an action does.
  EXPECT_EQ(runtime.tokens().back(), token);

  std::uint16_t closed;
  {
    ScriptedRuntime gone;
    closed = gone.port();
  }
  EXPECT_EQ(probe_runtime_readiness(client, closed), Readiness::not_listening);
}

TEST(ReadinessProbe, DecidesOnTheStatusLineWithoutWaitingForTheBody) {
  ScriptedRuntime runtime;
  // A probe that waited for the body would end by the request limit instead.
  LoopbackClient client(token, {.request_timeout = std::chrono::milliseconds(2000)});
  // Both outcomes are tried, since a failing status has to be decided as early as a good one.
  for (auto [status, ready] : {std::pair{200, Readiness::ready}, {503, Readiness::not_ready}}) {
    runtime.answer_then_stall(status, R"({"ok":true})");
    EXPECT_EQ(probe_runtime_readiness(client, runtime.port()), ready) << status;
  }
}

TEST(LoopbackListeners, TheSocketDiagnosticsAndProcAgree) {
  ScriptedRuntime runtime;
  auto diag = sock_diag_listeners(runtime.port());
  // Must stop the test when there is no value, because the list is dereferenced below; the lookup
  // through proc returns a plain list.
  ASSERT_TRUE(diag.has_value()) << "the kernel's socket diagnostics answer here";
  auto proc = proc_net_listeners(runtime.port());
  ASSERT_EQ(diag->size(), 1u);
  ASSERT_EQ(proc.size(), 1u);
  for (const auto& l : {diag->front(), proc.front()}) {
    EXPECT_FALSE(l.ipv6);
    EXPECT_EQ(l.port, runtime.port());
    EXPECT_EQ(l.uid, ::geteuid());
    // An IPv4 address fills the first four bytes, in network order, so 127 comes first.
    EXPECT_EQ((std::vector<std::uint8_t>(l.address.begin(), l.address.begin() + 4)),
              (std::vector<std::uint8_t>{127, 0, 0, 1}));
  }
  // Only the asked port's listeners: the other stand-in is not among them.
  ScriptedRuntime other;
  // The second server is still listening at this point, so a lookup that ignored the port would
  // find two.
  EXPECT_EQ(sock_diag_listeners(runtime.port())->size(), 1u);
  EXPECT_EQ(proc_net_listeners(runtime.port()).size(), 1u);
}

// A listening socket of ours on the loopback side, at a port the kernel picks.
class Listener {
 public:
  Listener(int family, const char* address, bool v6_only) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      int flag = v6_only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in4->sin_addr);
      length = sizeof *in4;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error(std::string("bind/listen ") + address);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LoopbackListeners, OnlyThoseThatTake127001AtThePortCount) {
  // A listener of ours that takes connections to 127.0.0.1 makes the port ours; one that cannot
  // take them leaves the port with no listener of ours at all. The kernel makes every IPv6 socket
  // bound to a plain IPv6 address v6-only, whatever it was asked.
  struct Case {
    int family;
    const char* address;
    bool ask_v6_only;
    bool seen_v6_only;
    bool counts;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", false, false, true},         {AF_INET, "0.0.0.0", false, false, true},
      {AF_INET, "127.0.0.2", false, false, false},        {AF_INET6, "::", false, false, true},
      {AF_INET6, "::", true, true, false},                {AF_INET6, "::ffff:127.0.0.1", false, false, true},
      {AF_INET6, "::ffff:127.0.0.2", false, false, false}, {AF_INET6, "::1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.ask_v6_only ? " v6-only" : ""));
    Listener listener(c.family, c.address, c.ask_v6_only);
    EXPECT_EQ(loopback_listener_owned_by(listener.port(), ::geteuid()), c.counts);
    auto seen = sock_diag_listeners(listener.port());
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->front().v6_only, c.seen_v6_only);
  }
}

}  // namespace
}  // namespace vandrelix::manager