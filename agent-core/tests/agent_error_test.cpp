/*
 * Pins the exact text of agent errors: a fixed prefix followed by compact JSON with a key and at
 * most one parameter. The same payload is then checked inside the quoted diagnostic forms and in
 * the log line of a network failure. Comparisons are byte for byte, so a change in escaping or
 * member order fails here.
 */
#include "support/agent_error.hpp"

#include <gtest/gtest.h>

#include "support/diagnostics.hpp"

namespace vandrelix::support {
namespace {

// An absent param selects the one-argument make_agent_error, whose payload has no params member at
// all.
struct PayloadCase {
  const char* name;
  std::string key;
  std::optional<std::pair<std::string, std::string>> param;
  std::string expected;
};

TEST(AgentErrorPayload, IsThePrefixAndCompactJsonByteForByte) {
  // In the escapes case the literal is split after the control character because the following e
  // is a hex digit and would join the escape.
  const PayloadCase cases[] = {
      {"no parameter", "agent.operation.failed", std::nullopt, R"(zarn-msg:{"key":"agent.operation.failed"})"},
      {"instance id", "agent.instance.notFound", std::pair{"name", "VX-12"},
       R"(zarn-msg:{"key":"agent.instance.notFound","params":{"name":"VX-12"}})"},
      {"escapes", "agent.instance.notFound", std::pair{"name", "a\"b\\c\nd\x01" "e\tf"},
       R"(zarn-msg:{"key":"agent.instance.notFound","params":{"name":"a\"b\\c\nd\u0001e\tf"}})"},
      {"non-ASCII and solidus unescaped", "agent.instance.notFound", std::pair{"name", "Tài khoản/账户"},
       R"(zarn-msg:{"key":"agent.instance.notFound","params":{"name":"Tài khoản/账户"}})"},
  };
  for (const auto& c : cases) {
    auto error = c.param ? make_agent_error(c.key, AgentParam{c.param->first, c.param->second})
                         : make_agent_error(c.key);
    EXPECT_EQ(error.text(), c.expected) << c.name;
    EXPECT_EQ(error.key(), c.key) << c.name;
    // The prefix zarn-msg: is nine characters long, so the JSON starts at index 9.
    EXPECT_EQ(error.text().find('{'), 9u) << c.name;
  }
  EXPECT_EQ(instance_not_found("VX-12"), make_agent_error("agent.instance.notFound", AgentParam{"name", "VX-12"}));
}

TEST(AgentErrorPayload, DiagnosticFormsQuoteThePayload) {
  auto error = make_agent_error("agent.instance.registryBroken");
  EXPECT_EQ(RuntimeInstancesError{error}.diagnostic_form(),
            R"(RuntimeInstancesError("zarn-msg:{\"key\":\"agent.instance.registryBroken\"}"))");
  EXPECT_EQ(NetworkError{make_agent_error("agent.network.configFileFailed")}.diagnostic_form(),
            R"(NetworkError { message: "zarn-msg:{\"key\":\"agent.network.configFileFailed\"}" })");
  // Escaping happens twice: the single backslash in the name becomes two in the JSON and four in
  // the quoted form.
  auto with_backslash = make_agent_error("agent.instance.notFound", AgentParam{"name", "a\\b"});
  EXPECT_EQ(RuntimeInstancesError{with_backslash}.diagnostic_form(),
            R"(RuntimeInstancesError("zarn-msg:{\"key\":\"agent.instance.notFound\",\"params\":{\"name\":\"a\\\\b\"}}"))");
}

TEST(AgentErrorPayload, NetworkFailureLogsTheKeyAndTheDetailThenGivesTheBareKey) {
  DiagnosticCapture capture;
  auto error = log_network_failure("agent.network.configFileFailed", "access denied");
  EXPECT_EQ(error.text(), R"(zarn-msg:{"key":"agent.network.configFileFailed"})");
  EXPECT_EQ(capture.text(), "[Vandrelix] network operation failed (agent.network.configFileFailed): access denied\n");
}

}  // namespace
}  // namespace vandrelix::support
