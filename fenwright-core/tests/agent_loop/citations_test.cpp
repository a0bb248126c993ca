/*
 * Checks how a knowledge search's output becomes the citations text sent for a tool call.
 * build_citations is given whole JSON outputs and its result compared as exact text, while
 * collect_kb_hits and take_chars are also tried alone for the limits on hits and snippet
 * characters.
 */
#include "agent_loop/citations.h"

#include <string>

#include <gtest/gtest.h>

namespace fw {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Citations, NothingWithoutHits) {
  // Hits count only as a non-empty array under "results" in an object; plain text, another key or
  // a bare array gives no citations at all.
  for (std::string_view output :
       {"检索结果：没有找到", R"({"results": []})", R"({"results": {"a": 1}})", R"({"hits": [{}]})",
        R"([{"text": "a"}])", ""}) {
    EXPECT_EQ(build_citations(output, "call-1"), std::nullopt) << output;
  }
}

TEST(Citations, WritesOneCitationPerHitInOrder) {
  std::string long_text = repeat("知", 200);
  json hits = json::array();
  // The number 12 is not a string, so "page" is expected empty, and the integer score 3 comes out
  // as 3.0.
  hits.push_back({{"text", long_text}, {"page", 12}, {"score", 3}, {"source", "a.pdf"}});
  hits.push_back({{"text", "短文本"},
                  {"page", "p7"},
                  {"heading", "第一章"},
                  {"file_type", "pdf"},
                  {"score", 0.25},
                  {"extra", true}});
  // A hit that is no object still takes its place in the list, with every field at its default.
  hits.push_back("not an object");
  std::string output = dump_json(json{{"results", hits}});

  auto text = build_citations(output, "call-9");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"callID":"call-9","citations":[)"
      R"({"file_type":"","heading":"","page":"","score":3.0,"snippet":")" +
          repeat("知", 80) +
          R"(","source":"a.pdf"},)"
          R"({"file_type":"pdf","heading":"第一章","page":"p7","score":0.25,"snippet":"短文本","source":""},)"
          R"({"file_type":"","heading":"","page":"","score":0.0,"snippet":"","source":""}]})");
}

TEST(Citations, KeepsTheFirstFiveHits) {
  json hits = json::array();
  for (int i = 0; i < 7; ++i) hits.push_back({{"source", "s" + std::to_string(i)}});
  auto text = build_citations(dump_json(json{{"results", hits}}), "c");
  ASSERT_TRUE(text.has_value());
  json parsed = json::parse(*text);
  ASSERT_EQ(parsed["citations"].size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(parsed["citations"][i]["source"], "s" + std::to_string(i));
  // The limit is the caller's here: 2 takes two of the seven, and 10 takes all seven.
  EXPECT_EQ(collect_kb_hits(hits, 2).size(), 2u);
  EXPECT_EQ(collect_kb_hits(hits, 10).size(), 7u);
}

TEST(TakeChars, CountsCharactersNotBytes) {
  EXPECT_EQ(take_chars("你好世界", 2), "你好");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("", 3), "");
  // The emoji is four bytes but one character, so "a" and it make up the two.
  EXPECT_EQ(take_chars("a😀b", 2), "a😀");
}

}  // namespace
}  // namespace fw
