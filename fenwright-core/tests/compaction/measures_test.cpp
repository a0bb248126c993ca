/*
 * Pins down the arithmetic that decides when a conversation is compacted: a token estimate for
 * text, a per-message total compared with a share of a token limit, and the index from which the
 * last few user messages are kept in view. The expected values sit right at the rounding and
 * threshold edges, so a small change in the formula shows up here.
 */
#include "compaction/measures.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fw {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each ideograph weighs 1.5 and each other run of non-space characters 1.3, and the sum is rounded
// up: 3.0 + 1.3 = 4.3 gives 5. Rounding error must not lift an exact 13.0 to 14.
TEST(EstimateTokens, Examples) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  for (const Case& c : {
           Case{"", 0}, Case{"hello world", 3},  // 2.6
           Case{"你好 world", 5},                // 3.0 + 1.3
           Case{"中文", 3},                      // 3.0
           Case{" \t\u3000\u00a0 ", 0},          // Unicode white space only
           Case{"a\u3000b", 3},                  // the ideographic space separates words
           Case{"中a文", 5},                     // ideographs split the text: 3.0 + 1.3
           // Full-width letters are not ideographs: 3.0 + 2 × 1.3 = 5.6.
           Case{"ｈｅｌｌｏ，世界！", 6},
           Case{"one two three four five six seven eight nine ten", 13},  // 13.0 stays 13
       }) {
    EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
  }
}

ChatMessage message(MessageRole role, std::optional<std::string> content = std::nullopt) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(NeedsCompaction, CountsContentAndToolCallsOnly) {
  EXPECT_FALSE(needs_compaction({}, 1'000'000, 0.12));
  std::vector<ChatMessage> one{message(MessageRole::Assistant)};
  EXPECT_TRUE(needs_compaction(one, 100, 0.04));  // 4 ≤ 4
  EXPECT_FALSE(needs_compaction(one, 100, 0.05));

  ChatMessage with_call = message(MessageRole::Assistant);
  with_call.reasoning = repeat("想", 1000);      // not counted
  with_call.tool_call_id = repeat("id ", 1000);  // not counted
  // Name and arguments are estimated separately, each as one word of 1.3 rounded up to 2. Counting
  // the id or the type as well would push the total past 8 and break the 0.09 check below.
  with_call.tool_calls = std::vector<ToolCall>{{"call-1", "function", {"read", R"({"p":"a"})"}}};
  std::vector<ChatMessage> calls{with_call};  // 4 + 2 + 2
  EXPECT_TRUE(needs_compaction(calls, 100, 0.08));
  EXPECT_FALSE(needs_compaction(calls, 100, 0.09));
}

TEST(NeedsCompaction, ThresholdOfTheTurnDriver) {
  // 1,000,000 × 0.12 = 120,000; each message adds 4.
  struct Case {
    std::size_t ideographs;
    bool over;
  };
  // Reaching the threshold exactly is enough. 79997 × 1.5 = 119995.5 rounds up to 119996, plus 4
  // is 120,000; 79996 gives 119,994 + 4 = 119,998, which falls short.
  for (const Case& c : {Case{80000, true}, Case{79997, true}, Case{79996, false}}) {
    std::vector<ChatMessage> ms{message(MessageRole::User, repeat("文", c.ideographs))};
    EXPECT_EQ(needs_compaction(ms, 1'000'000, 0.12), c.over) << c.ideographs;
  }
}

TEST(RecentUserCutoff, CountsUserMessagesFromTheEnd) {
  std::vector<ChatMessage> ms{message(MessageRole::User), message(MessageRole::Assistant),
                              message(MessageRole::User), message(MessageRole::Tool),
                              message(MessageRole::User)};
  // These point into the message vector, which must not grow or shrink while they are in use.
  std::vector<const ChatMessage*> refs;
  for (const auto& m : ms) refs.push_back(&m);
  struct Case {
    std::size_t n;
    std::size_t index;
  };
  // The result is the index of the n-th user message from the end, or 0 when there are fewer than
  // n.
  for (const Case& c : {Case{1, 4}, Case{2, 2}, Case{3, 0}, Case{4, 0}}) {
    EXPECT_EQ(recent_user_cutoff(refs, c.n), c.index) << c.n;
  }
  EXPECT_EQ(recent_user_cutoff({}, 8), 0u);
  std::vector<const ChatMessage*> shifted(refs.begin() + 1, refs.end());  // [a, u, t, u]
  // The index counts within the list passed in, so the message at 2 before is now at 1.
  EXPECT_EQ(recent_user_cutoff(shifted, 2), 1u);
}

}  // namespace
}  // namespace fw
