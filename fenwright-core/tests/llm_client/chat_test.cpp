/*
 * Pins the exact JSON text that chat messages, tool definitions and tool calls are written as, and
 * checks how a tool call list is read back from text. The writing tests compare whole dumped
 * strings, so key order, escaping and left-out fields all count. The reading tests go through
 * parse_tool_calls, which gives either a list or an error text: one table of accepted inputs, one
 * of refused inputs, then the reported position and the nesting limit. The tests share no state,
 * only the call() helper that builds expected values.
 */
#include "llm_client/chat.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

// The type is fixed to "function"; a case that needs another type, such as "t" or "f", spells out
// the ToolCall itself.
ToolCall call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", ToolFunction{std::move(name), std::move(args)}};
}

TEST(ChatJson, MessagesByteForByte) {
  struct Case {
    const char* what;
    ChatMessage message;
    const char* expected;
  };
  ChatMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.tool_calls = std::vector<ToolCall>{call("c1", "read", R"({"path":"a.txt"})")};
  ChatMessage tool;
  tool.role = MessageRole::Tool;
  tool.content = "结果 \"ok\"\n";
  tool.tool_call_id = "c1";
  // Every optional field is set but empty. The expected text keeps "" and [], while a field that
  // was never set is left out, so the writer must test for presence and not for emptiness.
  ChatMessage everything;
  everything.role = MessageRole::Assistant;
  everything.content = "";
  everything.reasoning = "想/想";
  everything.tool_calls = std::vector<ToolCall>{};
  everything.tool_call_id = "";
  ChatMessage system;
  system.role = MessageRole::System;

  // Keys come out in alphabetical order whatever order the fields were set in. The arguments of a
  // call are a string that holds JSON, so their quotes are escaped once more, while Chinese text
  // and the slash are written as they are.
  const Case cases[] = {
      {"user hi", ChatMessage{"hi", {}, {}, {}, MessageRole::User},
       R"({"content":"hi","role":"user"})"},
      {"assistant with calls, no content", assistant,
       R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"c1","type":"function"}]})"},
      {"tool message", tool, R"({"content":"结果 \"ok\"\n","role":"tool","tool_call_id":"c1"})"},
      {"present but empty fields", everything,
       R"({"content":"","reasoning":"想/想","role":"assistant","tool_call_id":"","tool_calls":[]})"},
      {"nothing but the role", system, R"({"role":"system"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(chat_message_to_json(c.message)), c.expected) << c.what;
  }
}

TEST(ChatJson, ListsKeepOrderAndDefinitionsSortParameters) {
  // In the positional form the content comes first and the role last.
  std::vector<ChatMessage> ms{ChatMessage{"a", {}, {}, {}, MessageRole::System},
                              ChatMessage{"b", {}, {}, {}, MessageRole::User}};
  EXPECT_EQ(dump_json(chat_messages_to_json(ms)),
            R"([{"content":"a","role":"system"},{"content":"b","role":"user"}])");

  // The type is left at its default, which the expected text shows as "function".
  ToolDefinition d;
  d.function.name = "read";
  d.function.description = "读取文件";
  // Built in a non-sorted order on purpose.
  d.function.parameters = ordered_json::parse(
      R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})");
  // Sorting must reach inside the parameters too: type, required, properties goes in, and
  // properties, required, type comes out.
  EXPECT_EQ(
      dump_json(tool_definitions_to_json({d})),
      R"([{"function":{"description":"读取文件","name":"read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}])");
  // An empty list is written as [] and not as null, and a role on its own is a quoted JSON string.
  EXPECT_EQ(dump_json(tool_call_vec_to_json({})), "[]");
  EXPECT_EQ(dump_json(message_role_to_json(MessageRole::Tool)), R"("tool")");
}

TEST(ChatJson, CloneIsIndependent) {
  ChatMessage m;
  m.content = "x";
  m.tool_calls = std::vector<ToolCall>{call("1", "n", "{}")};
  // The copy is taken before the original is changed. Both an optional string and a string inside
  // the call list are then overwritten, so a clone that shared either of them would show the new
  // value.
  ChatMessage c = clone_chat_message(m);
  (*m.tool_calls)[0].function.arguments = "changed";
  *m.content = "y";
  EXPECT_EQ(*c.content, "x");
  EXPECT_EQ((*c.tool_calls)[0].function.arguments, "{}");
}

TEST(ParseToolCalls, ReadsNamedAndPositionalCallsAndSkipsUnknownFields) {
  struct Case {
    const char* text;
    std::vector<ToolCall> expected;
  };
  const Case cases[] = {
      {"[]", {}},
      {" \t\r\n[ ] \n", {}},
      {R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"a\":1}"}}])",
       {call("c1", "read", R"({"a":1})")}},
      {R"([{"index":3,"function":{"arguments":"","name":"x","extra":[1,{"k":null}]},"type":"function","id":"c2"}])",
       {call("c2", "x", "")}},
      {R"([["c3","function",["bash","{}"]],{"id":"c4","type":"t","function":["n","a"]}])",
       {call("c3", "bash", "{}"), ToolCall{"c4", "t", {"n", "a"}}}},
      {R"([{"id":"\u4f60\ud83d\ude00\n","type":"function","function":{"name":"a","arguments":"b"}}])",
       {call("你😀\n", "a", "b")}},
      {"[{\"id\":\"c\",\"type\":\"f\",\"function\":{\"name\":\"n\",\"arguments\":\"a\"}}]  \n",
       {ToolCall{"c", "f", {"n", "a"}}}},
  };
  for (const auto& c : cases) {
    auto got = parse_tool_calls(c.text);
    ASSERT_TRUE(got) << c.text << " -> " << got.error();
    // The sizes must agree before the loop, because the index runs over both lists.
    ASSERT_EQ(got->size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, c.expected[i].id) << c.text;
      EXPECT_EQ((*got)[i].type, c.expected[i].type) << c.text;
      EXPECT_EQ((*got)[i].function.name, c.expected[i].function.name) << c.text;
      EXPECT_EQ((*got)[i].function.arguments, c.expected[i].function.arguments) << c.text;
    }
  }
}

TEST(ParseToolCalls, RefusesAMalformedListNamingTheFaultAndItsLine) {
  struct Case {
    std::string text;
    const char* error_part;  // a piece the error must hold
  };
  // A valid function member, joined into the cases whose fault lies elsewhere, so that the
  // expected error is the one that is met.
  const std::string ok_fn = R"("function":{"name":"n","arguments":"a"})";
  // A positional call of two elements and one of four give the same message, since both miss the
  // required three. Text after the closing bracket is refused unless it is whitespace.
  const std::vector<Case> cases = {
      {"null", "expected a sequence"},
      {"{}", "expected a sequence"},
      {"", "invalid type: end of input, expected a sequence"},
      {R"([{"id":"c",)" + ok_fn + "}]", "`type`"},
      {R"([{"type":"f",)" + ok_fn + "}]", "`id`"},
      {R"([{"id":"c","type":"f"}])", "`function`"},
      {R"([{"id":"c","id":"d","type":"f",)" + ok_fn + "}]", "duplicate field `id`"},
      {R"([{"id":"c","type":"f","function":{"name":"n","name":"m","arguments":"a"}}])",
       "duplicate field `name`"},
      {R"([{"id":"c","type":"f","function":{"name":"n","arguments":{"a":1}}}])",
       "expected a string"},
      {R"([{"id":1,"type":"f",)" + ok_fn + "}]", "expected a string"},
      {R"([["c","function"]])", "struct ToolCall with 3 elements"},
      {R"([["c","function",["n"]]])", "struct ToolFunction with 2 elements"},
      {R"([["c","function",["n","a"],"x"]])", "struct ToolCall with 3 elements"},
      {R"([5])", "expected struct ToolCall"},
      {R"([{"id":"c","type":"f","function":"x"}])", "expected struct ToolFunction"},
      {R"([{"id":"c","type":"f",)" + ok_fn + "}] x", "trailing characters"},
      {"[] []", "trailing characters"},
      {R"([{"id":"c","type":"f",)" + ok_fn + ",}]", "trailing comma"},
      {R"([{"id":"c","type":"f",)" + ok_fn, "EOF"},
      {std::string(R"([{"id":"c)") + '\x01' + R"(","type":"f",)" + ok_fn + "}]",
       "control character"},
  };
  for (const auto& c : cases) {
    auto got = parse_tool_calls(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.text << " -> " << got.error();
    // Whatever the fault, the error must also say where it was found.
    EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
  }
}

TEST(ParseToolCalls, PositionAndDepth) {
  auto got = parse_tool_calls("[\n  {\"id\":\"c\",\n   \"type\":\"f\"}\n]");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("missing field `function` at line 3"), std::string::npos)
      << got.error();

  // Depth counts from the outer array; an unread member may nest up to 128.
  auto nested = [](int levels) {
    // Puts the given number of nested arrays into the unknown member "x". The outer list and the
    // call object already take two levels.
    std::string v(levels, '[');
    v += std::string(levels, ']');
    return R"([{"id":"c","type":"f","function":{"name":"n","arguments":"a"},"x":)" + v + "}]";
  };
  EXPECT_TRUE(parse_tool_calls(nested(126)));  // 2 + 126 = 128 levels
  auto deep = parse_tool_calls(nested(127));   // 129 levels
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos) << deep.error();
  // A very long run of opening brackets must come back as an ordinary failure; its wording is not
  // checked.
  EXPECT_FALSE(parse_tool_calls(std::string(100000, '[')));
}

}  // namespace
}  // namespace fw
