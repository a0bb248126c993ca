/*
 * Pins the exact JSON text of agent events and of the content strings some of them carry. Most
 * checks compare whole strings, so key order, number form and escaping are all part of what is
 * tested. The tool call, tool result, permission and budget builders make JSON that an event then
 * holds as a string, which is why its quotes appear escaped a second time inside the event.
 */
#include "agent_loop/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace fw {
namespace {

TEST(AgentEventJson, EveryVariantByteForByte) {
  using E = AgentEvent;
  struct Case {
    AgentEvent event;
    const char* json;
  };
  E::TurnComplete full;
  full.cost = 1.0;
  // Input 10, output 20, reasoning 5 and total 35, all different, so two swapped fields would
  // show.
  full.tokens = TokenUsage{10, 20, 5, 35};
  full.duration_ms = 1234;
  full.credits_charged = 0.5;
  full.credits_balance = 99.25;
  full.credits_tier = "pro";
  // Leaves the optional fields unset to pin their defaults: zero tokens and duration, null
  // credits.
  E::TurnComplete bare;
  bare.cost = 0.12;
  // Infinity has no JSON form, so the balance must come out as null, just like the unset fields
  // beside it.
  bare.credits_balance = std::numeric_limits<double>::infinity();

  // Inside "data" the keys follow a fixed order that is not alphabetical, as with session_id,
  // turn_id, input. Chinese text and "/" are written as they are, while quotes, line ends and tabs
  // are escaped.
  const Case cases[] = {
      {E::TurnStarted{"s1", "t1", "你好\n\"q\""},
       R"({"type":"TurnStarted","data":{"session_id":"s1","turn_id":"t1","input":"你好\n\"q\""}})"},
      {E::ModelRouted{"deepseek", "deepseek-v4-flash", "r"},
       R"({"type":"ModelRouted","data":{"provider":"deepseek","model":"deepseek-v4-flash","reason":"r"}})"},
      {E::Reasoning{"想"}, R"({"type":"Reasoning","data":{"content":"想"}})"},
      {E::Text{"a/b\t"}, R"({"type":"Text","data":{"content":"a/b\t"}})"},
      {E::ToolCall{R"({"a":1})"}, R"({"type":"ToolCall","data":{"content":"{\"a\":1}"}})"},
      {E::ToolResult{"x"}, R"({"type":"ToolResult","data":{"content":"x"}})"},
      {E::Citations{"c"}, R"({"type":"Citations","data":{"content":"c"}})"},
      {E::AnswerRevised{"改写"}, R"({"type":"AnswerRevised","data":{"content":"改写"}})"},
      {E::PermissionAsk{"p"}, R"({"type":"PermissionAsk","data":{"content":"p"}})"},
      {E::CapabilityEnabled{"halvorn-browser", "操控浏览器"},
       R"({"type":"CapabilityEnabled","data":{"capability":"halvorn-browser","label":"操控浏览器"}})"},
      {E::CapabilityNeedsDownload{"halvorn-rag", "知识库"},
       R"({"type":"CapabilityNeedsDownload","data":{"capability":"halvorn-rag","label":"知识库"}})"},
      {E::BudgetProgress{budget_progress_content(1, 30000, 0.2)},
       R"({"type":"BudgetProgress","data":{"content":"{\"seg\":1,\"totalTk\":30000,\"yuanEstimate\":0.2}"}})"},
      {full,
       R"({"type":"TurnComplete","data":{"cost":1.0,"tokens":{"input":10,"output":20,"reasoning":5,"total":35},"duration_ms":1234,"credits_charged":0.5,"credits_balance":99.25,"credits_tier":"pro"}})"},
      {bare,
       R"({"type":"TurnComplete","data":{"cost":0.12,"tokens":{"input":0,"output":0,"reasoning":0,"total":0},"duration_ms":0,"credits_charged":null,"credits_balance":null,"credits_tier":null}})"},
      {E::Error{"用户已停止", true},
       R"({"type":"Error","data":{"message":"用户已停止","recoverable":true}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_agent_event(c.event), c.json) << c.event.type_name();
  }
}

TEST(AgentEventJson, NonFiniteCostIsNull) {
  AgentEvent::TurnComplete t;
  // NaN cannot be written in JSON either, and the cost is expected as null rather than left out.
  t.cost = std::nan("");
  EXPECT_NE(serialize_agent_event(t).find(R"("cost":null)"), std::string::npos);
}

TEST(AgentEventJson, ContentTexts) {
  // The arguments travel as a string under "input" and are not parsed, so text that is not JSON
  // passes through unchanged. A missing agent name is written as null.
  EXPECT_EQ(
      tool_call_content(std::nullopt, "call_1", "read", "{not json"),
      R"({"agentName":null,"args":{"input":"{not json"},"callID":"call_1","name":"read","tool":"read","type":"tool_call"})");
  EXPECT_EQ(
      tool_call_content("程序员", "c", "task", R"({"a":1})"),
      R"({"agentName":"程序员","args":{"input":"{\"a\":1}"},"callID":"c","name":"task","tool":"task","type":"tool_call"})");
  // The tool's name serves as the permission as well, and the arguments again stay a string.
  EXPECT_EQ(
      permission_ask_content("req-1", "bash", R"({"command":"ls"})", "c9"),
      R"({"metadata":{"arguments":"{\"command\":\"ls\"}","toolName":"bash"},"patterns":[],"permission":"bash","requestId":"req-1","tool":{"callID":"c9"}})");
  EXPECT_EQ(budget_progress_content(0, 0, 0.0), R"({"seg":0,"totalTk":0,"yuanEstimate":0.0})");

  std::string long_output = "a";
  for (int i = 0; i < 1000; ++i) long_output += "中";  // 3001 bytes
  const std::string result = tool_result_content("c", "read", long_output);
  auto v = json::parse(result);
  const auto out = v["output"].get<std::string>();
  // That is 1,999 bytes; one more three-byte character would make 2,002, so the output ends early
  // rather than with a broken character.
  EXPECT_EQ(out.size(), 1u + 3 * 666);  // the 667th character would pass 2000 bytes
  EXPECT_EQ(
      tool_result_content("c", "read", "ok"),
      R"({"callID":"c","name":"read","output":"ok","status":"completed","tool":"read","type":"tool_result"})");
}

TEST(AgentEventJson, TokenUsageKeepsDeclaredOrder) {
  // Four different numbers show which field each value lands in.
  EXPECT_EQ(dump_json(token_usage_to_json(TokenUsage{3, 2, 1, 6})),
            R"({"input":3,"output":2,"reasoning":1,"total":6})");
}

}  // namespace
}  // namespace fw
