// The application context's fixed parts: the icon's pixels, the compiled-in
// page and how a corrupt or unknown asset is refused, the page's address and
// the ground the window is given.
#include "shell/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

namespace corvane::shell {
namespace {

TEST(Context, IconIsTwoOpaqueColoursWithADiamondAndCornerMarks) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 1024u);
  auto px = [&](int x, int y) {
    const auto* p = &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
    return std::tuple(p[0], p[1], p[2], p[3]);
  };
  const auto ground = std::tuple(10, 14, 10, 255);
  const auto accent = std::tuple(0, 255, 156, 255);
  std::set<std::tuple<int, int, int, int>> colours;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      auto [r, g, b, a] = px(x, y);
      colours.insert({r, g, b, a});
    }
  EXPECT_EQ(colours, (std::set<std::tuple<int, int, int, int>>{ground, accent}));
  auto is = [&](int x, int y, auto want) {
    auto [r, g, b, a] = px(x, y);
    return std::tuple<int, int, int, int>(r, g, b, a) == want;
  };
  EXPECT_TRUE(is(7, 7, accent) && is(8, 8, accent)) << "diamond in the centre";
  for (auto [x, y] : {std::pair{1, 1}, {14, 1}, {1, 14}, {14, 14}})
    EXPECT_TRUE(is(x, y, accent)) << "mark near the corner " << x << "," << y;
  EXPECT_TRUE(is(0, 0, ground) && is(15, 15, ground) && is(4, 4, ground));
}

TEST(Context, AssetsAreServedDecompressedAndOnlyByTheirPath) {
  auto assets = embedded_assets();
  ASSERT_EQ(assets.by_path.size(), 1u);
  ASSERT_TRUE(assets.by_path.contains("/index.html"));
  const auto& a = assets.by_path.at("/index.html");
  EXPECT_LT(a.stored.size(), a.size) << "stored compressed";
  auto page = load_asset(assets, "/index.html");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->size(), a.size);
  EXPECT_TRUE(assets.global_hashes.empty() && assets.html_hashes.empty());

  EXPECT_FALSE(load_asset(assets, "/nope.html").has_value());
  EmbeddedAssets broken;
  broken.by_path.emplace("/index.html", EmbeddedAsset{"not brotli at all", 100});
  auto bad = load_asset(broken, "index.html");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("corrupt"), std::string::npos);
}

// The window and its web view are given the page's own ground before the page
// loads: the colour the page's style names for its background.
TEST(Context, TheWindowIsGivenThePagesGround) {
  auto ctx = build_generated_context(embedded_assets());
  EXPECT_EQ(ctx.window.background, (Rgb{10, 14, 10}));
  EXPECT_EQ(page_address(ctx.window), "corvane://localhost/index.html");
  auto page = load_asset(ctx.assets, "/index.html");
  ASSERT_TRUE(page.has_value()) << page.error();
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", ctx.window.background.r, ctx.window.background.g,
                ctx.window.background.b);
  EXPECT_NE(page->find(std::string("--bg: ") + hex + ";"), std::string::npos)
      << "the page's ground is not " << hex;
}

}  // namespace
}  // namespace corvane::shell
