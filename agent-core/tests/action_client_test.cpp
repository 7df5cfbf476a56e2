#include "manager/action_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>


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
  EXPECT_FALSE(probe_runtime_ready(someone_elses, runtime.port()));

  for (std::string bad : {std::string("tok\r\nx-evil: 1") + std::string(40, 'a'), std::string(48, 'a') + " ", std::string()}) {
    LoopbackClient injected(bad);
    EXPECT_FALSE(post_runtime_action(injected, runtime.port(), "testNetworkConfig", Json::object(),
                                     "agent.network.runtimeUnreachable", "agent.network.runtimeFailed")
                     .has_value());
  }
  EXPECT_TRUE(runtime.bodies().empty()) << "nothing was sent";
}

TEST(ReadinessProbe, AnyTwoHundredIsReady) {
  ScriptedRuntime runtime;
  LoopbackClient client(token);
  for (auto [status, ready] : {std::pair{200, true}, {204, true}, {299, true}, {404, false}, {503, false}, {301, false}}) {
    runtime.answer(status, "");
    EXPECT_EQ(probe_runtime_ready(client, runtime.port()), ready) << status;
  }
  EXPECT_EQ(runtime.tokens().back(), token);
}

}  // namespace
}  // namespace vandrelix::manager
