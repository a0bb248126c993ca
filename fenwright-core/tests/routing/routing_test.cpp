/*
 * Tests which model a turn is sent to, with what effort, temperature and web search, and which
 * model serves as fallback. Text, tier, image flag and provider availability go into route_turn,
 * and the wall clock matters as well, since several choices depend on Beijing peak hours. The
 * clock therefore has to be replaced before routing; expect_route does this for the table rows and
 * then compares the decision field by field. One text can satisfy several rules, so the expected
 * reason also records which rule takes precedence.
 */
#include "routing/routing.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"

namespace fw {
namespace {

// Seconds since 1970 of a Beijing wall time on 2026-03-02 (UTC+8).
std::int64_t beijing(int hour, int minute) {
  const std::int64_t day = 1772409600;  // 2026-03-02 00:00 UTC
  // Beijing hours below 8 give a negative offset: beijing(0, 0) is 16:00 UTC on the day before.
  return day + (hour - 8) * 3600 + minute * 60;
}

TEST(Routing, BeijingHourAndPeakEdges) {
  EXPECT_EQ(beijing_hour(8 * 3600), 16);  // 08:00 UTC
  // 16 plus 8 is 24, which has to wrap to hour 0.
  EXPECT_EQ(beijing_hour(16 * 3600), 0);  // 16:00 UTC
  struct Case {
    int h, m;
    bool peak;
  };
  // Peak runs from 9:00 up to but not including 12:00, and from 14:00 up to but not including
  // 18:00. Each border is listed together with the minute before it.
  const Case cases[] = {{8, 59, false},  {9, 0, true},    {11, 59, true}, {12, 0, false},
                        {12, 30, false}, {13, 59, false}, {14, 0, true},  {17, 59, true},
                        {18, 0, false},  {0, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_peak_time(beijing(c.h, c.m)), c.peak) << c.h << ":" << c.m;
  }
  EXPECT_FALSE(is_peak_time(-3600 * 2));  // before 1970: off-peak
}

struct RouteCase {
  const char* text;
  Tier tier;
  bool images;
  int hour;  // Beijing
  // The full text is compared, which tells branches apart even where they pick the same model.
  const char* reason;
  const char* model;
  ModelProvider provider;
  const char* effort;
  double temperature;
  bool web_search;
};

void expect_route(const RouteCase& c, const ModelAvailability& av) {
  // Routing happens at half past the given hour, so hour 12 is off-peak and hour 17 is still peak.
  // The captured value is in milliseconds. The object has to outlive the route_turn call, or the
  // real time would decide the result.
  clock::ScopedWallClock wall([t = beijing(c.hour, 30) * 1000] { return t; });
  auto d = route_turn(c.text, c.tier, c.images, av);
  // A failed assertion leaves only this helper, so the calling test goes on with its next row.
  ASSERT_TRUE(d) << c.text;
  EXPECT_EQ(d->reason, c.reason) << c.text << " @" << c.hour;
  EXPECT_EQ(d->model.id, c.model) << c.text;
  EXPECT_EQ(d->model.provider, c.provider) << c.text;
  EXPECT_EQ(d->effort, c.effort) << c.text;
  EXPECT_DOUBLE_EQ(d->temperature, c.temperature) << c.text;
  EXPECT_EQ(d->web_search, c.web_search) << c.text;
  // The fallback is the same for each row, also when hy3 is already the chosen model.
  EXPECT_EQ(d->fallback.id, "hy3");
  EXPECT_EQ(d->fallback.provider, ModelProvider::Hy3);
}

TEST(Routing, DefaultAvailabilityTable) {
  using P = ModelProvider;
  using T = Tier;
  // Rows that fit several rules fix the precedence. An image wins over the weather words, so
  // web_search stays false. 最近的Bug goes to web search, not to light coding, and 帮我重构整个项目 is heavy
  // coding even at tier Task. Upper-case BUG still counts as coding. At standard tier, 你好啊 is a
  // short message with low effort, with or without surrounding spaces, while the six characters of
  // 一二三四五六 get the default with medium effort.
  const RouteCase cases[] = {
      {"帮我重构整个项目", T::Task, false, 10,
       "重量级 Coding·高峰 → hy3（DS-Pro高峰¥12无性价比，hy3¥4同级）", "hy3", P::Hy3, "high", 0.3,
       false},
      {"帮我重构整个项目", T::Standard, false, 20,
       "重量级 Coding·平峰 → DS-Pro（SWE-bench 80.6 第一）", "deepseek-v4-pro", P::Deepseek, "high",
       0.3, false},
      {"今天天气", T::Quick, true, 10, "多模态（带图）→ mimo-v2.5", "mimo-v2.5", P::Mimo, "high",
       0.5, false},
      {"今天天气怎么样", T::Quick, false, 20, "时效性/需联网 → mimo-v2.5（原生联网搜索）",
       "mimo-v2.5", P::Mimo, "high", 0.5, true},
      {"最近的Bug", T::Standard, false, 20, "时效性/需联网 → mimo-v2.5（原生联网搜索）",
       "mimo-v2.5", P::Mimo, "high", 0.5, true},
      {"Fix this BUG", T::Standard, false, 20, "轻量级 Coding/Agent → hy3（实测强、不涨价）", "hy3",
       P::Hy3, "high", 0.3, false},
      {"你好", T::Quick, false, 20, "quick 档·平峰 → DS-flash（最省，¥2/M输出）",
       "deepseek-v4-flash", P::Deepseek, "low", 0.6, false},
      {"写一个函数", T::Quick, false, 15, "quick 档·高峰 → hy3（DS高峰翻倍，hy3不涨价）", "hy3",
       P::Hy3, "low", 0.6, false},
      {"证明这个定理", T::Deep, false, 20,
       "deep 推理·平峰 → DS-Pro（GPQA 90.5/AIME 96.4 推理第一）", "deepseek-v4-pro", P::Deepseek,
       "high", 0.5, false},
      {"证明这个定理", T::Task, false, 9, "deep 推理·高峰 → hy3（DS-Pro高峰¥12无性价比，hy3¥4）",
       "hy3", P::Hy3, "high", 0.5, false},
      {" 你好啊 ", T::Standard, false, 20, "standard 短消息·平峰 → DS-flash（最省）",
       "deepseek-v4-flash", P::Deepseek, "low", 0.7, false},
      {"你好啊", T::Standard, false, 15, "standard 短消息·高峰 → hy3", "hy3", P::Hy3, "low", 0.7,
       false},
      {"一二三四五六", T::Standard, false, 20, "standard 默认·平峰 → DS-flash（最省）",
       "deepseek-v4-flash", P::Deepseek, "medium", 0.7, false},
      {"一二三四五六", T::Standard, false, 12, "standard 默认·平峰 → DS-flash（最省）",
       "deepseek-v4-flash", P::Deepseek, "medium", 0.7, false},
      {"一二三四五六", T::Standard, false, 17, "standard 默认·高峰 → hy3", "hy3", P::Hy3, "medium",
       0.7, false},
  };
  for (const auto& c : cases) expect_route(c, ModelAvailability{});
}

TEST(Routing, DegradedBranches) {
  using P = ModelProvider;
  using T = Tier;
  ModelAvailability long_on;
  long_on.long_horizon = true;
  expect_route({"随便", T::Task, false, 10, "任务档 → GLM-5.2（长程旗舰，1M 上下文）", "glm-5.2",
                P::Zhipu, "high", 0.5, false},
               long_on);

  ModelAvailability no_mimo;
  no_mimo.mimo = false;
  // Without web search the answer still gets a model, and effort follows the tier: low for Quick
  // here, high for Deep in the next call. The temperature is 0.5 for both.
  expect_route(
      {"最新新闻", T::Quick, false, 20, "时效性但 MiMo 不可用 → 降级 hy3（无联网，信息可能过时）",
       "hy3", P::Hy3, "low", 0.5, false},
      no_mimo);
  expect_route(
      {"最新新闻", T::Deep, false, 20, "时效性但 MiMo 不可用 → 降级 hy3（无联网，信息可能过时）",
       "hy3", P::Hy3, "high", 0.5, false},
      no_mimo);
  // Images get no substitute model: the call returns an error code that the caller has to handle.
  auto err = route_turn("看图", Tier::Standard, true, no_mimo);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "MULTIMODAL_UNAVAILABLE");

  ModelAvailability no_ds;
  no_ds.deepseek = false;
  // Hour 20 is off-peak, yet with deepseek unavailable the decision and reason text are those of
  // peak hours. The reason therefore does not tell the time of day.
  expect_route({"重构整个项目", T::Standard, false, 20,
                "重量级 Coding·高峰 → hy3（DS-Pro高峰¥12无性价比，hy3¥4同级）", "hy3", P::Hy3,
                "high", 0.3, false},
               no_ds);
  expect_route({"quick", T::Quick, false, 20, "quick 档·高峰 → hy3（DS高峰翻倍，hy3不涨价）", "hy3",
                P::Hy3, "low", 0.6, false},
               no_ds);

  ModelAvailability no_hy3;
  no_hy3.hy3 = false;
  // Light coding without hy3 falls through to deep, then standard.
  expect_route({"写个 python 脚本", T::Deep, false, 20,
                "deep 推理·平峰 → DS-Pro（GPQA 90.5/AIME 96.4 推理第一）", "deepseek-v4-pro",
                P::Deepseek, "high", 0.5, false},
               no_hy3);
  expect_route({"重构这个模块吧", T::Deep, false, 10, "standard 默认·高峰 → hy3", "hy3", P::Hy3,
                "medium", 0.7, false},
               no_hy3);
}

TEST(Routing, ClockEdgesThroughTheRouter) {
  struct Case {
    std::int64_t unix_seconds;
    const char* reason;
  };
  const char* peak = "standard 默认·高峰 → hy3";
  const char* off = "standard 默认·平峰 → DS-flash（最省）";
  // Adding 59 seconds reaches the last second before a border, so 8:59:59 is off-peak and 9:00:00
  // is peak. The value -7200 corresponds to 06:00 in Beijing.
  const Case cases[] = {
      {beijing(8, 59) + 59, off},   {beijing(9, 0), peak},       {beijing(11, 59) + 59, peak},
      {beijing(12, 0), off},        {beijing(13, 59) + 59, off}, {beijing(14, 0), peak},
      {beijing(17, 59) + 59, peak}, {beijing(18, 0), off},       {-7200, off},
  };
  for (const auto& c : cases) {
    clock::ScopedWallClock wall([ms = c.unix_seconds * 1000] { return ms; });
    auto d = route_turn("一二三四五六", Tier::Standard, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reason, c.reason) << c.unix_seconds;
  }
}

TEST(Routing, ForcedTimeSensitiveFlag) {
  clock::ScopedWallClock wall([] { return beijing(20, 0) * 1000; });
  // The flag overrides what the text suggests, in both directions: true turns on web search for a
  // plain greeting, and false below suppresses it for 今天天气, which then gets the off-peak model.
  auto forced = route_model(RouteRequest{.text = "你好", .images = false, .time_sensitive = true});
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->web_search);
  auto off =
      route_model(RouteRequest{.text = "今天天气", .images = false, .time_sensitive = false});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->web_search);
  EXPECT_EQ(off->model.id, "deepseek-v4-flash");
}

TEST(Routing, ProviderNames) {
  EXPECT_EQ(provider_name(ModelProvider::Deepseek), "deepseek");
  EXPECT_EQ(provider_name(ModelProvider::Mimo), "mimo");
  EXPECT_EQ(provider_name(ModelProvider::Hy3), "hy3");
  EXPECT_EQ(provider_name(ModelProvider::Zhipu), "zhipu");
}

}  // namespace
}  // namespace fw
