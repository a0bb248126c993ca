/*
 * Checks the yes-or-no functions that classify error messages, repeated output, user requests and
 * tool names, plus the lookup of a subagent type in raw JSON. All but the last test walk a table
 * with EXPECT_EQ, so one wrong row does not hide the rows after it. Two tables examine
 * has_periodic_tail from opposite sides: one fixes its length, block and repeat limits, the other
 * lists layouts that repeat yet must not count as a loop.
 */
#include "agent_loop/text_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

// Needed beside std::string(n, c), which fills with a single char and so cannot repeat a block or
// a multi-byte character such as ═. Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextChecks, RetryableErrors) {
  struct Case {
    const char* text;
    bool retry;
  };
  // The same prefix can go either way: 429 and 503 are retried, 401 is not. Case matters too,
  // since "read timeout" matches and "Timeout" does not.
  const Case cases[] = {
      {"LLM 返回错误 429 Too Many Requests: x", true},
      {"status 429 Too Many Requests", true},
      {"Timeout", false},
      {"read timeout", true},
      {"LLM 请求失败: error sending request: connection refused", true},
      {"SSE 读取错误: connection reset by peer", true},
      {"LLM 返回错误 503 Service Unavailable: ", true},
      {"LLM 返回错误 401 Unauthorized: bad key", false},
      {"文本输出出现重复死循环，已中断", true},
      {"reasoning_too_long: 思考达 6000 字符", true},
      {"模型 60s 无响应（首字超时）", false},
      {"SSE 流 30s 无新数据（断流检测）", false},
      {"用户已停止", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.text), c.retry) << c.text;
}

TEST(TextChecks, PeriodicTailBoundaries) {
  struct Case {
    std::string text;
    bool periodic;
    const char* what;
  };
  // These 47 characters lengthen a text without adding a period, so a row can fail on its repeat
  // count alone.
  const std::string noise = "the quick brown fox jumps over a lazy dog while";  // aperiodic
  // Lengths are in characters, not bytes: five Chinese 6-blocks make 30. The row with four
  // 6-blocks is padded to 6 + 24 = 30, so it is long enough and fails only for lack of a fifth
  // repeat. The long row has 1400 characters; its last 600 are the 200 q and five 80-blocks, which
  // leaves the earlier y blocks outside. Five 81-blocks would fit in their 405 characters, but 81
  // is over the cap of 80.
  const std::vector<Case> cases = {
      {std::string(29, 'a'), false, "29 characters are never periodic"},
      {std::string(30, 'a'), true, "30 identical characters, through 6-character blocks"},
      {noise.substr(0, 6) + repeat("abcdef", 4), false, "four repeats of a 6-block"},
      {repeat("abcdef", 5), true, "five repeats at exactly 30 characters"},
      {noise + repeat("你好世界！！", 5), true, "five repeats of a Chinese 6-block"},
      {noise + repeat("你好世界！！", 4), false, "four Chinese repeats"},
      {noise + repeat("abcde", 12), true, "a 5-block is found as a 10-block"},
      {repeat("abcde", 5) + "x", false, "a broken tail"},
      // 100 characters: the longest period tried is 20.
      {noise.substr(0, 100 - 21 * 4) + repeat("0123456789abcdefghij!", 4), false,
       "a 21-block cannot repeat five times in 100 characters"},
      {noise.substr(0, 100 - 20 * 5) + repeat("0123456789abcdefghij", 5), true, "a 20-block"},
      // 1000 characters: only the last 600 count; periods up to 80.
      {repeat("x", 400) + repeat(std::string(79, 'y') + "z", 5) + repeat("q", 200) +
           repeat(std::string(79, 'p') + "w", 5),
       true, "an 80-block at the end of 1000+ characters"},
      {repeat(std::string(80, 'y') + "z", 5), false, "an 81-block is not tried"},
  };
  for (const auto& c : cases) EXPECT_EQ(has_periodic_tail(c.text), c.periodic) << c.what;
}

TEST(TextChecks, FormattingIsNotALoop) {
  struct Case {
    std::string tail;
    bool periodic;
    const char* what;
  };
  // Ordinary text put before each tail, so that the verdict has to come from the end of the
  // answer.
  const std::string answer = "命令的输出如下，表头下面是分隔线：\nNAME    SIZE    MODIFIED\n";
  // A box, and the next one half drawn where the test falls.
  const std::string box = "╔" + repeat("═", 40) + "╗\n║" + std::string(40, ' ') + "║\n╚" +
                          repeat("═", 40) + "╝\n╔" + repeat("═", 30);
  // What the repeated block is made of decides: rules, blanks and ellipses are exempt, but one
  // letter inside a table cell makes it a loop again. In the last row the 60 dashes do not excuse
  // the 40 characters of "ab" after them.
  const std::vector<Case> cases = {
      {std::string(60, '-'), false, "60 dashes under a header"},
      {"|" + repeat("---|", 10), false, "a 10-column table rule"},
      {"+" + repeat("------+", 8), false, "a +------+ rule"},
      {"| :--- | :---: | ---: |\n" + repeat("|---", 12) + "|", false, "aligned table rules"},
      {std::string(200, ' '), false, "200 spaces"},
      {"\n" + repeat("\t", 40), false, "deep tab indentation"},
      {repeat("\n" + std::string(40, ' '), 6), false, "indented blank lines"},
      {std::string(60, '='), false, "a line of ="},
      {repeat("═", 60), false, "a line of ═"},
      {box, false, "a box drawn with ═ and ║"},
      {repeat("　", 40), false, "ideographic spaces"},
      {repeat("……", 20), false, "Chinese ellipses"},
      {repeat("好的", 20), true, "好的好的好的…"},
      {repeat("abcdef", 5), true, "abcdef five times"},
      {repeat("我会马上帮你处理这个问题。", 5), true, "a sentence repeated"},
      {std::string(40, 'a'), true, "40 × a"},
      {repeat("123456", 5), true, "digits repeated"},
      {repeat("| a |", 12), true, "a table cell holding a letter"},
      {std::string(60, '-') + repeat("ab", 20), true, "a loop after a rule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_periodic_tail(answer + c.tail), c.periodic) << c.what;
  }
}

TEST(TextChecks, LargeTasks) {
  struct Case {
    const char* text;
    bool large;
  };
  // Surrounding spaces do not matter, but case does: "please refactor it" counts and "Refactor the
  // module" does not. A fragment such as "refa" is not enough.
  const Case cases[] = {{"重构", true},
                        {"  上线了吗 ", true},
                        {"Refactor the module", false},
                        {"please refactor it", true},
                        {"refa", false},
                        {"批量删除旧文件", true},
                        {"你好，今天怎么样", false}};
  for (const auto& c : cases) EXPECT_EQ(is_large_task(c.text), c.large) << c.text;
}

TEST(TextChecks, PlanApprovals) {
  struct Case {
    const char* text;
    bool approval;
  };
  // The approving word must come first, after optional blanks, so "我批准" fails. It need not be a
  // whole word, as "startup plan" shows. Full-width letters are not treated as ASCII, and blank
  // text approves nothing.
  const Case cases[] = {{"  批准，开始吧", true},
                        {"我批准", false},
                        {"Go ahead please", true},
                        {"LGTM!", true},
                        {"startup plan", true},
                        {"继续", true},
                        {"", false},
                        {"\u3000\n", false},
                        {"不同意", false},
                        {"ＳＴＡＲＴ", false}};
  for (const auto& c : cases) EXPECT_EQ(is_plan_approval(c.text), c.approval) << c.text;
}

TEST(TextChecks, KnowledgeBaseToolsAndSubagentType) {
  // Names match whatever their case, and the prefixed ones may continue with a dot or an
  // underscore.
  EXPECT_TRUE(is_knowledge_base_tool("Query_Knowledge_Base"));
  EXPECT_TRUE(is_knowledge_base_tool("halvorn-rag.search"));
  EXPECT_TRUE(is_knowledge_base_tool("HALVORN-RAG_query"));
  EXPECT_FALSE(is_knowledge_base_tool("kb_query"));

  EXPECT_EQ(arg_subagent_type(R"({"description":"d","subagent_type":"coder"})"), "coder");
  // Unlike read_task_args, this lookup gives no error text: a wrong type, invalid JSON and the
  // array form all yield the same empty string.
  EXPECT_EQ(arg_subagent_type(R"({"subagent_type":5})"), "");
  EXPECT_EQ(arg_subagent_type("not json"), "");
  EXPECT_EQ(arg_subagent_type(R"(["coder"])"), "");
}

}  // namespace
}  // namespace fw
