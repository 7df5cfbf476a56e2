#include "manager/action_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/diagnostics.hpp"
#include "support/scripted_runtime.hpp"

namespace vandrelix::manager {
namespace {

const std::string token(48, 'T');
using testing::ScriptedRuntime;

TEST(RuntimeActionBody, MembersInByteOrderWithTheRequestId) {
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
  for (const auto& c : cases) {
    runtime.answer(c.status, c.body);
    support::DiagnosticCapture capture;
    auto result = post_runtime_action(client, runtime.port(), "applyNetworkConfig", Json{{"mode", "direct"}},
                                      "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
    if (auto* data = std::get_if<Json>(&c.result)) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *data) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), std::get<std::string>(c.result)) << c.name;
    }
    EXPECT_EQ(capture.text(), c.line.empty() ? "" : c.line + "\n") << c.name;
  }
  auto bodies = runtime.bodies();
  ASSERT_EQ(bodies.size(), std::size(cases));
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
  EXPECT_EQ(result.error(), support::make_agent_error("agent.runtime.unreachable").text());
  EXPECT_TRUE(capture.text().starts_with("[Vandrelix] network operation failed (agent.runtime.unreachable): "));
}

TEST(PostRuntimeAction, TheTokenGoesOnlyToThisUsersListenerAndOnlyAsPlainText) {
  ScriptedRuntime runtime;
  runtime.answer(200, R"({"ok":true})");
  EXPECT_TRUE(loopback_listener_owned_by(runtime.port(), ::geteuid()));
  EXPECT_FALSE(loopback_listener_owned_by(runtime.port(), ::geteuid() + 1));

  LoopbackClient someone_elses(token, {.listener_owner = ::geteuid() + 1});
  support::DiagnosticCapture capture;
  auto refused = post_runtime_action(someone_elses, runtime.port(), "testNetworkConfig", Json::object(),
                                     "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), support::make_agent_error("agent.network.runtimeUnreachable").text());
  EXPECT_EQ(probe_runtime_readiness(someone_elses, runtime.port()), Readiness::not_listening);

  for (std::string bad : {std::string("tok\r\nx-evil: 1") + std::string(40, 'a'), std::string(48, 'a') + " ", std::string()}) {
    LoopbackClient injected(bad);
    EXPECT_FALSE(post_runtime_action(injected, runtime.port(), "testNetworkConfig", Json::object(),
                                     "agent.network.runtimeUnreachable", "agent.network.runtimeFailed")
                     .has_value());
  }
  EXPECT_TRUE(runtime.bodies().empty()) << "nothing was sent";
}

TEST(PostRuntimeAction, AnAnswerThatBreaksOrOverflowsIsABadAnswer) {
  ScriptedRuntime runtime;
  LoopbackClient client(token);
  const std::string line = "[Vandrelix] network operation failed (agent.network.runtimeFailed): ";
  const std::string deep = R"({"ok":true,"data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  auto answer_of_size = [](std::size_t size) {
    std::string head = R"({"ok":true,"data":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const struct {
    const char* name;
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
  for (const auto& c : cases) {
    c.script();
    support::DiagnosticCapture capture;
    auto result = post_runtime_action(client, runtime.port(), "applyNetworkConfig", Json::object(),
                                      "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
    if (c.detail.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->get_ref<const std::string&>().size(), max_runtime_answer_size - 21) << c.name;
      EXPECT_EQ(capture.text(), "") << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), support::make_agent_error("agent.network.runtimeFailed").text()) << c.name;
    EXPECT_EQ(capture.text(), line + c.detail + "\n") << c.name;
  }
}

TEST(ReadinessProbe, AnyTwoHundredIsReady) {
  ScriptedRuntime runtime;
  LoopbackClient client(token);
  for (auto [status, ready] : {std::pair{200, Readiness::ready},
                               {204, Readiness::ready},
                               {299, Readiness::ready},
                               {404, Readiness::not_ready},
                               {503, Readiness::not_ready},
                               {301, Readiness::not_ready}}) {
    runtime.answer(status, "");
    EXPECT_EQ(probe_runtime_readiness(client, runtime.port()), ready) << status;
  }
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
  for (auto [status, ready] : {std::pair{200, Readiness::ready}, {503, Readiness::not_ready}}) {
    runtime.answer_then_stall(status, R"({"ok":true})");
    EXPECT_EQ(probe_runtime_readiness(client, runtime.port()), ready) << status;
  }
}

TEST(LoopbackListeners, TheSocketDiagnosticsAndProcAgree) {
  ScriptedRuntime runtime;
  auto diag = sock_diag_listeners(runtime.port());
  ASSERT_TRUE(diag.has_value()) << "the kernel's socket diagnostics answer here";
  auto proc = proc_net_listeners(runtime.port());
  ASSERT_EQ(diag->size(), 1u);
  ASSERT_EQ(proc.size(), 1u);
  for (const auto& l : {diag->front(), proc.front()}) {
    EXPECT_FALSE(l.ipv6);
    EXPECT_EQ(l.port, runtime.port());
    EXPECT_EQ(l.uid, ::geteuid());
    EXPECT_EQ((std::vector<std::uint8_t>(l.address.begin(), l.address.begin() + 4)),
              (std::vector<std::uint8_t>{127, 0, 0, 1}));
  }
  // Only the asked port's listeners: the other stand-in is not among them.
  ScriptedRuntime other;
  EXPECT_EQ(sock_diag_listeners(runtime.port())->size(), 1u);
  EXPECT_EQ(proc_net_listeners(runtime.port()).size(), 1u);
}

}  // namespace
}  // namespace vandrelix::manager
