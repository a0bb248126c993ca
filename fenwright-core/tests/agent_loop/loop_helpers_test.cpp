/*
 * Checks the helpers a turn's loop uses around tool calls and message lists.
 * canonical_arguments_text gives equal arguments one spelling, and tool_call_signatures joins that
 * to the tool's name, so that repeated calls can be recognised; blocked_call_messages words the
 * refusal. The other tests cover the stored JSON of calls, which must read back unchanged, and the
 * helpers that pick tool contents and split off system messages.
 */
#include "agent_loop/loop_helpers.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fw {
namespace {

// Filled with the tool's name and then the count. The expected messages are compared whole, so
// this must match the wording in use to the letter.
constexpr std::string_view kBlocked =
    "已阻止：工具 {} 以相同参数被连续调用 {} "
    "次（疑似死循环）。请换一种方法：换工具、调整参数、或直接基于已有信息回答，"
    "不要重复同一调用。";

CollectedToolCall call(std::string id, std::string name, std::string arguments) {
  CollectedToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

TEST(CanonicalArguments, WritesOneFormPerValue) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Keys are sorted at every depth and the last of two equal keys wins. Integers stay exact up to
  // 18446744073709551615; one more becomes a floating-point number. 1e2 turns into 100.0, and 2.50
  // into 2.5. Text that does not parse as a whole is only trimmed, the wide space U+3000 included.
  for (const Case& c : {
           Case{R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
           Case{"{\n  \"a\" : [1, 2],\t\"c\": {\"z\": null, \"y\": true}\r\n}  ",
                R"({"a":[1,2],"c":{"y":true,"z":null}})"},
           Case{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
           Case{R"([1, -5, 1.0, 1e2, 0.1, 2.50])", R"([1,-5,1.0,100.0,0.1,2.5])"},
           Case{"18446744073709551615", "18446744073709551615"},
           Case{"-9223372036854775808", "-9223372036854775808"},
           Case{"18446744073709551616", "1.8446744073709552e+19"},
           Case{R"({"s":"\u4e2d\/\u0001\u001F\n\"\\"})",
                "{\"s\":\"中/\\u0001\\u001f\\n\\\"\\\\\"}"},
           Case{"  not json \u3000", "not json"},
           Case{R"({"a":1} trailing)", R"({"a":1} trailing)"},
           Case{"", ""},
       }) {
    EXPECT_EQ(canonical_arguments_text(c.in), c.out) << c.in;
  }
}

TEST(ToolCallSignatures, IgnoreIdsKeyOrderAndBlanks) {
  auto a = tool_call_signatures(
      {call("c1", "read", R"({"path":"a","limit":5})"), call("c2", "bash", "ls -la ")});
  // The same calls with other ids, key order and blanks. "ls -la" is not JSON, so there only the
  // blank at the end is dropped.
  auto b = tool_call_signatures(
      {call("x9", "read", "{ \"limit\": 5,\n \"path\": \"a\" }"), call("x8", "bash", "ls -la")});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (std::vector<std::string>{R"(read|{"limit":5,"path":"a"})", "bash|ls -la"}));
  // The order of the calls counts: the same two swapped must not look like a repeat.
  auto swapped = tool_call_signatures(
      {call("c2", "bash", "ls -la"), call("c1", "read", R"({"path":"a","limit":5})")});
  EXPECT_NE(a, swapped);
  EXPECT_TRUE(tool_call_signatures({}).empty());
}

TEST(BlockedCallMessages, NameEachToolAndTheCount) {
  std::vector<CollectedToolCall> calls{call("1", "read", "{}"), call("2", "webfetch", "{}")};
  EXPECT_EQ(blocked_call_messages(calls, 3),
            (std::vector<std::string>{fmt::format(kBlocked, "read", 3),
                                      fmt::format(kBlocked, "webfetch", 3)}));
  // The count comes from the argument and is not fixed at 3.
  EXPECT_NE(blocked_call_messages(calls, 4)[0].find("被连续调用 4 次"), std::string::npos);
}

TEST(ToolCallsJson, StoredFormReadsBack) {
  std::vector<CollectedToolCall> calls{call("c1", "read", "{\"path\": \"a.txt\" }")};
  std::string text = tool_calls_json_text(calls);
  // The arguments are stored as the model wrote them, inner blanks included, and not in the
  // canonical form used for signatures.
  EXPECT_EQ(text, R"([{"function":{"arguments":"{\"path\": \"a.txt\" }","name":"read"},"id":"c1",)"
                  R"("type":"function"}])");
  auto back = parse_tool_calls(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].id, "c1");
  EXPECT_EQ((*back)[0].function.name, "read");
  EXPECT_EQ((*back)[0].function.arguments, "{\"path\": \"a.txt\" }");
  EXPECT_EQ(tool_calls_to_json(calls).size(), 1u);
  EXPECT_EQ(tool_calls_json_text({}), "[]");
}

TEST(ToolMessageContents, OnlyLowerCaseToolRoleWithContent) {
  auto msg = [](std::string role, std::optional<std::string> content) {
    StoredMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  // The role must be exactly "tool", so "Tool" is passed over. Missing content is skipped, but an
  // empty string is content and stays in the list.
  EXPECT_EQ(tool_message_contents({msg("user", "u"), msg("tool", "A"), msg("tool", std::nullopt),
                                   msg("Tool", "B"), msg("tool", ""), msg("assistant", "x"),
                                   msg("tool", "C")}),
            (std::vector<std::string>{"A", "", "C"}));
}

TEST(SplitSystemMessages, KeepsOrderAndPointsIntoTheInput) {
  auto msg = [](MessageRole r, std::string c) {
    ChatMessage m;
    m.role = r;
    m.content = std::move(c);
    return m;
  };
  std::vector<ChatMessage> none{msg(MessageRole::User, "u"), msg(MessageRole::Assistant, "a")};
  auto split = split_system_messages(none);
  EXPECT_TRUE(split.system.empty());
  ASSERT_EQ(split.others.size(), 2u);
  // Compares addresses, not texts: the result points into the list passed in, which must therefore
  // outlive it and not be resized meanwhile.
  EXPECT_EQ(split.others[0], &none[0]);
  EXPECT_EQ(split.others[1], &none[1]);

  std::vector<ChatMessage> mixed{msg(MessageRole::System, "s1"), msg(MessageRole::User, "u"),
                                 msg(MessageRole::System, "s2"), msg(MessageRole::Tool, "t")};
  split = split_system_messages(mixed);
  // Both halves keep the input's order even where the roles alternate: indexes 0 and 2 here, 1 and
  // 3 for the others.
  EXPECT_EQ(split.system, (std::vector<const ChatMessage*>{&mixed[0], &mixed[2]}));
  EXPECT_EQ(split.others, (std::vector<const ChatMessage*>{&mixed[1], &mixed[3]}));
}

}  // namespace
}  // namespace fw
