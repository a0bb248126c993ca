/*
 * Checks the two text renderings of the capability catalogue and the two lookups on it. Both
 * renderings are tested by their first and last entries and by counting separators, which ties
 * them to the eleven entries without spelling out the full text. The lookups differ in strictness:
 * one accepts a tool name that extends a capability name, the other needs the exact name.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

TEST(CapabilityCatalogue, ListIsOneLineOfElevenItems) {
  const std::string list = render_capability_list();
  EXPECT_TRUE(list.starts_with("halvorn-browser(操控浏览器) / cua-driver(操控界面)")) << list;
  EXPECT_TRUE(list.ends_with(" / halvorn-hot(联网搜索)")) << list;
  EXPECT_EQ(list.find('\n'), std::string::npos);
  size_t separators = 0;
  // Stepping by 3 skips the separator just found; eleven items have ten gaps.
  for (size_t pos = list.find(" / "); pos != std::string::npos; pos = list.find(" / ", pos + 3)) {
    ++separators;
  }
  EXPECT_EQ(separators, 10u);
  EXPECT_NE(list.find("psd(PSD 设计稿)"), std::string::npos);
}

TEST(CapabilityCatalogue, LinesAreBulletsWithoutOuterLineFeeds) {
  const std::string lines = render_capability_lines();
  EXPECT_TRUE(lines.starts_with("  - \"halvorn-browser\": 操控浏览器\n")) << lines;
  EXPECT_TRUE(lines.ends_with("  - \"halvorn-hot\": 联网搜索")) << lines;
  size_t feeds = 0;
  for (char c : lines) feeds += c == '\n';
  EXPECT_EQ(feeds, 10u);
  EXPECT_NE(lines.find("\n  - \"psd\": PSD 设计稿\n"), std::string::npos);
}

// A name matches when it equals a capability or continues it with an underscore: "pdf_merge" gives
// "pdf", but "pdfmerge" gives nothing. Case matters.
TEST(CapabilityCatalogue, ToolNameLookup) {
  struct Case {
    const char* tool;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"halvorn-browser_navigate", "halvorn-browser"},
      {"halvorn-browser_", "halvorn-browser"},
      {"pdf", "pdf"},
      {"pdf_merge", "pdf"},
      {"pdfmerge", std::nullopt},
      {"read", std::nullopt},
      {"PDF", std::nullopt},
      {"halvorn-hot_search", "halvorn-hot"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(capability_for_tool(c.tool), c.want) << c.tool;
}

TEST(CapabilityCatalogue, FindIsExact) {
  auto found = find_capability("cua-driver");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->label, "操控界面");
  EXPECT_FALSE(find_capability("CUA-DRIVER").has_value());
  EXPECT_FALSE(find_capability(" cua-driver").has_value());
  EXPECT_FALSE(find_capability("cua-driver ").has_value());
  EXPECT_EQ(capability_catalogue().size(), 11u);
}

}  // namespace
}  // namespace fw
