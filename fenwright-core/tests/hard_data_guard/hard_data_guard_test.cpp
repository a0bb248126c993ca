/*
 * Runs answers through a check that looks for figures such as amounts, percentages, dates and
 * quantities, and compares the outcome with a full replacement reply or with nothing. A figure's
 * number must occur in the evidence strings or the user input, otherwise the reply asks the user
 * for the data. Most behaviour is pinned by a table of cases; separate tests cover match
 * positions, long digit runs, broken UTF-8 and agreement with a plain substring search. Offsets
 * count bytes, so a Chinese character usually takes three.
 */
#include "hard_data_guard/hard_data_guard.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fw {
namespace {

// Reply used when no earlier sentence is kept. The slots take the label and then the listed
// values, and since tests compare whole strings, any change of wording or punctuation in the guard
// must be repeated here.
constexpr std::string_view kWithout =
    "⚠️ 你问的 {}（如 "
    "{}）我没有查到依据（知识库/"
    "工具结果里没有这个数据），不想凭推测给你一个错的数。\n\n**你能告诉我吗？** "
    "口述也行，或者把相关资料拖进来导入知识库，我就能基于准确数据帮你处理。";
// Reply used when text before the first unsupported value is kept. Its slots are the kept text,
// the label, the values and the label again, which is why with_prefix passes label twice.
constexpr std::string_view kWith =
    "{}\n\n⚠️ 上面提到的 {}（如 "
    "{}）我没有在知识库或工具结果里查到依据——不想给你一个错的数。\n\n**你能告诉我准确的{}吗？** "
    "有了准确数据我才能继续帮你分析。";

std::string without_prefix(std::string_view label, std::string_view values) {
  return fmt::format(kWithout, label, values);
}
// The prefix is inserted unchanged, so callers pass it as the guard should return it: trimmed, and
// with its closing punctuation unless that was a line feed.
std::string with_prefix(std::string_view prefix, std::string_view label, std::string_view values) {
  return fmt::format(kWith, prefix, label, values, label);
}

// Repeats whole strings, so a multi-byte character stays intact and the byte length is n times its
// size. A count of zero gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the table. An expected value of nullopt means the guard has no objection and offers
// no replacement.
struct GuardCase {
  std::string name;
  std::string answer;
  std::vector<std::string> evidence;
  std::string input;
  std::optional<std::string> expected;
};

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

// Compares the complete reply, so one case checks the label, the order and number of listed values
// and the kept prefix together.
TEST_P(GuardTable, GivesTheExpectedReplacement) {
  const GuardCase& c = GetParam();
  EXPECT_EQ(check_hard_data(c.answer, c.evidence, c.input), c.expected);
}

const std::string kFill20 = "abcdefghijklmnopqrst";  // 20 bytes
// The two fillers put 合计 on either side of the 30-byte window after a value. After 20 bytes the
// word ends at byte 26 and protects the value; after 30 bytes it starts where the window ends and
// does not.
const std::string kTen = repeat("的", 10);           // 30 bytes

// The cut cases hold the boundary for keeping earlier text. 一二三。五 is 15 bytes, so five more
// letters put the value at byte 20 and the sentence is dropped, while six put it at 21 and 一二三。 is
// kept. For numbers, reading stops at a comma: 1,234元 counts as 1 and is dropped as small, and
// 12,345元 counts as 12, which the evidence 报告编号 12 supports. With four unsupported values only the
// first three are listed, under the label of the first. The last argument turns each case name
// into the test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTable,
    ::testing::Values(
        GuardCase{"blank", " \n\t\u3000 ", {}, "", std::nullopt},
        GuardCase{"no_digits", "这个问题我没有具体数字可以给你。", {}, "", std::nullopt},
        GuardCase{"small_values_dropped", "增长5%，卖了3个。", {}, "", std::nullopt},
        GuardCase{"percent_unsupported", "增长50%。", {}, "", without_prefix("比例", "50%")},
        GuardCase{"date_kept_despite_small_number",
                  "定在3月5日。",
                  {},
                  "",
                  without_prefix("日期", "3月5日")},
        GuardCase{"comma_ends_number_small", "花了1,234元", {}, "", std::nullopt},
        GuardCase{"comma_number_from_evidence", "花了12,345元", {"报告编号 12"}, "", std::nullopt},
        GuardCase{"comma_number_unsupported",
                  "花了12,345元",
                  {},
                  "",
                  without_prefix("金额/价格", "12,345元")},
        GuardCase{"equals_after_value", "单价500元=成本", {}, "", std::nullopt},
        GuardCase{"heji_20_bytes_after", "单价500元" + kFill20 + "合计", {}, "", std::nullopt},
        GuardCase{"heji_30_bytes_after",
                  "单价500元" + kTen + "合计",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        // 约 occupies bytes 28..31 after the value: the window end (30) is
        // inside it and widens to take it whole.
        GuardCase{"window_widens_to_whole_char",
                  "单价500元" + repeat("的", 9) + "a约",
                  {},
                  "",
                  std::nullopt},
        // 约 ends one byte before the window start: widening goes back to it.
        GuardCase{
            "window_widens_backwards", "约" + repeat("的", 9) + "a500元", {}, "", std::nullopt},
        GuardCase{"window_start_excludes_earlier_sign",
                  "约" + repeat("的", 10) + "500元",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        GuardCase{"number_inside_longer_evidence", "涨了12%", {"2012 年度"}, "", std::nullopt},
        GuardCase{"number_from_input", "你说的500台", {}, "我有500台机器", std::nullopt},
        GuardCase{"evidence_is_byte_exact", "涨了12%", {"1 2"}, "", without_prefix("比例", "12%")},
        GuardCase{"calculation_word_protects_nearby_values",
                  "共有 11元 22% 33台 44kg",
                  {},
                  "",
                  std::nullopt},
        GuardCase{"four_values",
                  "a11元 22% 33台 44kg",
                  {},
                  "",
                  without_prefix("金额/价格", "11元、22%、33台")},
        GuardCase{"cut_at_15",
                  "一二三。五"
                  "500元",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        GuardCase{"cut_at_20",
                  "一二三。五abcde"
                  "500元",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        GuardCase{"cut_at_21_keeps_sentence",
                  "一二三。五abcdef"
                  "500元",
                  {},
                  "",
                  with_prefix("一二三。", "金额/价格", "500元")},
        GuardCase{"ascii_question_and_comma_are_not_ends",
                  "你好吗?我想问，价格呢?大概多少，是500元",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        GuardCase{"fullwidth_exclamation_is_not_an_end",
                  "好的！好的！好的！好的！500元",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        GuardCase{"line_feed_ends",
                  "第一；第二？然后这样子\n 500元",
                  {},
                  "",
                  with_prefix("第一；第二？然后这样子", "金额/价格", "500元")},
        GuardCase{"fullwidth_semicolon_ends",
                  "然后这样子这样子；再看500元",
                  {},
                  "",
                  with_prefix("然后这样子这样子；", "金额/价格", "500元")},
        GuardCase{"fullwidth_question_ends",
                  "然后这样子这样子？再看500元",
                  {},
                  "",
                  with_prefix("然后这样子这样子？", "金额/价格", "500元")},
        GuardCase{"ascii_bang_ends",
                  "然后这样子这样子!再看500元",
                  {},
                  "",
                  with_prefix("然后这样子这样子!", "金额/价格", "500元")},
        GuardCase{"only_blank_before_the_end",
                  "                      \n500元",
                  {},
                  "",
                  without_prefix("金额/价格", "500元")},
        GuardCase{"five_gb_is_five_g", "硬盘5GB就够了", {}, "", std::nullopt},
        GuardCase{"five_hundred_gb", "硬盘500GB", {}, "", without_prefix("数量/规格", "500G")},
        GuardCase{"fullwidth_digits_dropped", "价格是１２３元", {}, "", std::nullopt},
        // Past the double's range: a tiny value reads as 0, a huge one does not.
        GuardCase{
            "tiny_number_is_small", "只要0." + repeat("0", 400) + "1元", {}, "", std::nullopt},
        GuardCase{"huge_number_is_not_small",
                  "要1" + repeat("0", 400) + "元",
                  {},
                  "",
                  without_prefix("金额/价格", "1" + repeat("0", 400) + "元")},
        GuardCase{"second_fraction_not_part_of_number",
                  "版本10.20.30元",
                  {},
                  "",
                  without_prefix("金额/价格", "20.30元")}),
    [](const auto& info) { return info.param.name; });

TEST(HardDataGuard, KeepsTheAnswerUpToTheLastSentenceEnd) {
  // A "。" at byte 120 and the first unsupported value at byte 200.
  std::string head = "  " + repeat("好", 39) + "a";  // 2 + 117 + 1 = 120 bytes
  // The sentence mark takes bytes 120 to 122 and the 77 letters fill up to 199, so the first value
  // starts at byte 200.
  std::string answer = head + "。" + repeat("x", 77) + "500元，另有600台";
  // Checks the layout of the test text itself. If an edit shifted the value, this would fail first
  // and point to the input and not to the guard.
  ASSERT_EQ(answer.find("500"), 200u);
  // The two leading spaces of head are missing here because the kept text is trimmed, while the
  // sentence mark stays.
  std::string prefix = repeat("好", 39) + "a。";
  EXPECT_EQ(check_hard_data(answer, {}, ""), with_prefix(prefix, "金额/价格", "500元、600台"));
}

TEST(HardDataGuard, FindsValuesInPositionOrderWithoutOverlaps) {
  // ¥500台: the money match starts first, the overlapping quantity is dropped.
  auto found = find_hard_data("¥500台 和 20% 和 2024年3月5日 和 500GB");
  // Fatal, because the checks below index up to found[3].
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].text, "¥500");
  EXPECT_EQ(found[0].number, "500");
  EXPECT_EQ(found[0].category, HardDataCategory::Money);
  EXPECT_EQ(found[0].start, 0u);
  EXPECT_EQ(found[0].end, 5u);
  EXPECT_EQ(found[1].text, "20%");
  EXPECT_EQ(found[1].category, HardDataCategory::Percent);
  EXPECT_EQ(found[2].text, "2024年3月5日");
  EXPECT_EQ(found[2].category, HardDataCategory::Date);
  EXPECT_EQ(found[3].text, "500G");
  EXPECT_EQ(found[3].category, HardDataCategory::Quantity);
  for (const auto& m : found) EXPECT_LT(m.start, m.end);
}

// Covers where the search goes on after a match or a failed attempt. Going on too late would lose
// a value, and going on too early would report part of one already taken.
TEST(HardDataGuard, ScanResumesWhereTheLastMatchOrRunEnded) {
  struct Case {
    std::string answer;
    std::vector<std::pair<std::size_t, std::string>> found;  // start, text
  };
  // In the first case ¥ is two bytes and 12,3.45 seven, so the comma sits at byte 9 and 67元 starts
  // at 10. In 编号12345年 the date takes the last four digits and starts at byte 7. Literals with a
  // raw byte are split before a digit because a hex escape would otherwise swallow the digits
  // after it.
  for (const Case& c : {
           // The first match ends inside a run of digits and commas; the next
           // one starts at the digit after the comma.
           Case{"¥12,3.45,67元", {{0, "¥12,3.45"}, {10, "67元"}}},
           // A failed run does not hide the value after its point.
           Case{"版本10.20.30元", {{9, "20.30元"}}},
           Case{"编号12,345,678和99台", {{19, "99台"}}},
           // Dates may start inside a run of digits.
           Case{"12024年", {{1, "2024年"}}},
           Case{"编号12345年", {{7, "2345年"}}},
           // An invalid byte is a barrier no match crosses.
           Case{"12\xff"
                "500元",
                {{3, "500元"}}},
           Case{"50\xff%和70\xe4\xb8元", {}},
           Case{"\xe4\xb8\xe4\xb8\xad"
                "20%",
                {{5, "20%"}}},
       }) {
    // Only start and text are collected, so a failure prints both lists and the answer that
    // produced them.
    std::vector<std::pair<std::size_t, std::string>> got;
    for (const auto& m : find_hard_data(c.answer)) got.emplace_back(m.start, m.text);
    EXPECT_EQ(got, c.found) << c.answer;
  }
}

// Both runs are valid number text tens of thousands of bytes long, followed by one real value. The
// search has to pass the run in one go and still find what comes after it.
TEST(HardDataGuard, LongRunsOfDigitsDoNotHideLaterValues) {
  // A retry at every digit of such a run would take minutes.
  std::string digits = repeat("1234567890", 10000);
  std::string listed = repeat("12,", 30000);
  // The run is also given as evidence, so a value taken from it would count as supported. The
  // number 500 does not occur in the run, which leaves 500元 as the one value to report.
  EXPECT_EQ(check_hard_data(digits + "，另有500元", {digits}, ""),
            without_prefix("金额/价格", "500元"));
  EXPECT_EQ(check_hard_data(listed + "，另有500台", {listed}, ""),
            without_prefix("数量/规格", "500台"));
}

// Supported means the value's number occurs in a tool result or the input;
// the one-pass search must agree with a plain substring search, overlapping
// and nested numbers included.
TEST(HardDataGuard, SupportAgreesWithASubstringSearch) {
  // The fixed seed gives the same inputs on each run, so a failing round can be repeated. Taking
  // the remainder of rng() avoids the standard distributions, whose results may differ between
  // libraries.
  std::mt19937 rng(7);
  auto pick = [&](std::string_view from, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += from[rng() % from.size()];
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    std::string answer;
    // Makes six percentages such as 121.1%, built from 1 and 2 so that numbers often overlap or
    // contain each other. The smallest possible is 11.1, large enough not to be dropped as small,
    // and the fullwidth comma is no sentence end, so the expected reply has no prefix.
    for (int v = 0; v < 6; ++v) answer += pick("12", 2 + rng() % 3) + ".1%，";
    std::vector<std::string> evidence;
    // The loop start draws the count once, giving zero to two results, and each may be empty.
    for (std::size_t e = rng() % 3; e > 0; --e) evidence.push_back(pick("1112.. a\n", rng() % 30));
    const std::string input = pick("12. ", rng() % 10);

    std::string joined;
    // The line feed and the space keep the pieces apart. Without them a number could appear to
    // match across the end of one result and the start of the next.
    for (std::size_t i = 0; i < evidence.size(); ++i) joined += (i > 0 ? "\n" : "") + evidence[i];
    joined += " " + input;
    std::vector<std::string> values;
    // The values themselves come from the guard's own finder, so this test checks only the support
    // decision and not how values are found.
    for (const auto& m : find_hard_data(answer)) {
      if (joined.find(m.number) == std::string::npos) values.push_back(m.text);
    }
    std::optional<std::string> expected;
    // With every value supported, expected stays empty and the guard must return nothing.
    // Otherwise at most three values are listed in the order they were found.
    if (!values.empty()) {
      std::string listed;
      for (std::size_t i = 0; i < values.size() && i < 3; ++i) listed += (i > 0 ? "、" : "") + values[i];
      expected = without_prefix("比例", listed);
    }
    ASSERT_EQ(check_hard_data(answer, evidence, input), expected) << answer << " | " << joined;
  }
}

TEST(HardDataGuard, UnicodeWhiteSpaceInsideValues) {
  // \s is Unicode white space: the ideographic space joins number and unit.
  auto found = find_hard_data("预算 ￥\u3000 12,000 万 左右");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "￥\u3000 12,000 万");
  // The text keeps the whole amount, but the number stops at the comma, so 12 is what gets looked
  // up in the evidence.
  EXPECT_EQ(found[0].number, "12");
}

TEST(HardDataGuard, InvalidUtf8DoesNotDisableTheGuard) {
  // The bytes FF and FE cannot occur in valid UTF-8. The percentage after them must still be found
  // and reported, so one bad byte in an answer does not let its figures pass unchecked.
  std::string answer = "\xff\xfe 涨了50%";
  EXPECT_EQ(check_hard_data(answer, {}, ""), without_prefix("比例", "50%"));
}

}  // namespace
}  // namespace fw
