/*
 * Feeds JSON text to read_task_args and compares either the two parsed strings or the exact error
 * text, position included. Accepted and rejected inputs sit in separate tables, each walked by one
 * loop, and a third test builds its own input to probe the nesting limit. The tests share no state
 * and can run in any order. A change to the wording or column counting of an error shows up here
 * as a failed string comparison.
 */
#include "agent_loop/task_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fw {
namespace {

TEST(ReadTaskArgs, AcceptsObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string description;
    std::string role;
  };
  const std::vector<Case> cases = {
      {R"({"description":"写周报","subagent_type":"customer-service","priority":1})", "写周报",
       "customer-service"},
      {R"( {"extra":{"deep":[1,{"x":null}]},"subagent_type":"r","description":"d"} )", "d", "r"},
      {R"(["d","r"])", "d", "r"},
      {"\t[ \"a\\u4f60\\n\" ,\n \"r\" ]\r\n", "a你\n", "r"},
  };
  for (const auto& c : cases) {
    auto got = read_task_args(c.text);
    // A failed parse has no value to read through got->, so the test must stop here before the
    // next two lines.
    ASSERT_TRUE(got) << c.text << " -> " << got.error();
    EXPECT_EQ(got->description, c.description) << c.text;
    EXPECT_EQ(got->subagent_type, c.role) << c.text;
  }
}

TEST(ReadTaskArgs, ErrorTextsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns start at 1, and empty input reports 0. A wrong scalar is reported at its last
  // character (1.5 ends at column 38), a wrong map or sequence at its opening bracket (16). {}
  // reports its closing brace, but ["d"] reports column 4, just before the bracket.
  const std::vector<Case> cases = {
      {R"({"subagent_type":"x"})", "missing field `description` at line 1 column 21"},
      {"{}", "missing field `description` at line 1 column 2"},
      {R"({"description":"d"})", "missing field `subagent_type` at line 1 column 19"},
      {"{\n  \"subagent_type\": \"r\"\n}", "missing field `description` at line 3 column 1"},
      {R"(["d"])", "invalid length 1, expected struct TaskArgs with 2 elements at line 1 column 4"},
      {"[]", "invalid length 0, expected struct TaskArgs with 2 elements at line 1 column 1"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 9"},
      {R"({"description":"a","subagent_type":"b"} x)", "trailing characters at line 1 column 41"},
      {R"({"description":"a","description":"b","subagent_type":"r"})",
       "duplicate field `description` at line 1 column 33"},
      {R"({"description":5,"subagent_type":"r"})",
       "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"description":"a","subagent_type":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 38"},
      // A number past the range of a double is shown as written.
      {R"({"description":1e400,"subagent_type":"r"})",
       "invalid type: floating point `1e400`, expected a string at line 1 column 20"},
      {R"({"description":-2.5E+999,"subagent_type":"r"})",
       "invalid type: floating point `-2.5E+999`, expected a string at line 1 column 24"},
      {R"({"description":true,"subagent_type":"r"})",
       "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {R"({"description":null,"subagent_type":"r"})",
       "invalid type: null, expected a string at line 1 column 19"},
      {R"({"description":{},"subagent_type":"r"})",
       "invalid type: map, expected a string at line 1 column 16"},
      {R"({"description":["x"],"subagent_type":"r"})",
       "invalid type: sequence, expected a string at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct TaskArgs at line 1 column 1"},
      {R"("abc")", "invalid type: string \"abc\", expected struct TaskArgs at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"description":"a")", "EOF while parsing an object at line 1 column 18"},
      {"{description:1}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {R"({"description":"a\q","subagent_type":"r"})", "invalid escape at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto got = read_task_args(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(ReadTaskArgs, NestingIsBoundedAlsoInSkippedMembers) {
  // The arrays sit under a member that is neither of the two fields, so values that are merely
  // skipped must count towards the depth as well.
  auto nested = [](int levels) {
    return R"({"description":"d","subagent_type":"r","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(read_task_args(nested(127)));  // 1 + 127 = 128 levels
  auto deep = read_task_args(nested(128));
  ASSERT_FALSE(deep);
  // Only the start of the message is compared, which leaves the column open.
  EXPECT_NE(deep.error().find("recursion limit exceeded at line 1 column "), std::string::npos)
      << deep.error();
  // These brackets are never closed. The call must still return an error; recursing once per
  // bracket could exhaust the stack.
  EXPECT_FALSE(read_task_args(std::string(100000, '[')));
}

}  // namespace
}  // namespace fw
