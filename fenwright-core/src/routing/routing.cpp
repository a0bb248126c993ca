/*
 * Chooses model, effort and temperature for a turn from its tier, images, keywords, the Beijing
 * hour and the available models. route_turn settles the Task tier and hands the rest to
 * route_model, which tests in a fixed order: images, time-sensitive text, Quick, coding, Deep,
 * then the standard route. coding_route and deep_route return nothing when they have no available
 * model to offer, and control moves on to the next test. The only error is an image request
 * without mimo.
 */
#include "routing/routing.h"

#include <array>

#include "base/clock.h"
#include "base/utf8.h"

namespace fw {
namespace {

// Searched in the text as written, which works because none of these words has letter case.
constexpr std::array<std::string_view, 23> kTimeSensitive{
    "最近",     "最新",     "今天", "今日", "昨天",     "本周",       "本月",    "今年",
    "现在几点", "现在价格", "实时", "刚刚", "近期",     "新闻",       "股价",    "汇率",
    "天气",     "预报",     "赛事", "比分", "怎么样了", "发生了什么", "最新进展"};

// Searched in lowered text, so Latin words have to be listed in lower case to match.
constexpr std::array<std::string_view, 35> kCoding{
    "代码",        "函数",      "bug",          "报错",          "写一个",      "重构",
    "编译",        "调试",      "脚本",         "程序",          "数据库",      "sql",
    "正则",        "算法",      "架构设计",     "系统设计",      "从零开发",    "整个项目",
    "框架",        "生产级",    "code",         "function",      "refactor",    "debug",
    "stack trace", "exception", "compile",      "typescript",    "javascript",  "python",
    "rust",        "react",     "architecture", "system design", "from scratch"};

// Consulted only after kCoding has matched: 全套 alone does not make a coding turn, but 写一个全套代码 is
// one, and a heavy one.
constexpr std::array<std::string_view, 15> kComplex{
    "重构",     "架构",         "系统设计",      "完整实现",     "从零",
    "整个项目", "框架",         "全套",          "完整代码",     "生产级",
    "refactor", "architecture", "system design", "from scratch", "full implementation"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Built once on first use; C++ makes the initialization of a local static thread-safe.
const ModelChoice& hy3() {
  static const ModelChoice c{"hy3", ModelProvider::Hy3};
  return c;
}

// Every decision gets hy3 as its fallback, including those whose main model is hy3 already.
RouteDecision decide(std::string_view reason, std::string_view model, ModelProvider provider,
                     std::string_view effort, double temperature, bool web_search = false) {
  RouteDecision d;
  d.reason = std::string(reason);
  d.model = ModelChoice{std::string(model), provider};
  d.fallback = hy3();
  d.effort = std::string(effort);
  d.temperature = temperature;
  d.web_search = web_search;
  return d;
}

RouteDecision standard_route(std::string_view text, bool peak, const ModelAvailability& av) {
  // Counts characters, not bytes, after trimming: 帮我写首诗 has five and gets low effort, one more
  // character gives medium.
  const bool short_message = utf8::char_count(utf8::trim(text)) <= 5;
  if (!peak && av.deepseek) {
    return short_message ? decide("standard 短消息·平峰 → DS-flash（最省）", "deepseek-v4-flash",
                                  ModelProvider::Deepseek, "low", 0.7)
                         : decide("standard 默认·平峰 → DS-flash（最省）", "deepseek-v4-flash",
                                  ModelProvider::Deepseek, "medium", 0.7);
  }
  return short_message
             ? decide("standard 短消息·高峰 → hy3", "hy3", ModelProvider::Hy3, "low", 0.7)
             : decide("standard 默认·高峰 → hy3", "hy3", ModelProvider::Hy3, "medium", 0.7);
}

// Off-peak availability of deepseek decides first; at peak hours it is passed over even when
// available.
std::optional<RouteDecision> deep_route(bool peak, const ModelAvailability& av) {
  if (!peak && av.deepseek) {
    return decide("deep 推理·平峰 → DS-Pro（GPQA 90.5/AIME 96.4 推理第一）", "deepseek-v4-pro",
                  ModelProvider::Deepseek, "high", 0.5);
  }
  if (av.hy3) {
    return decide("deep 推理·高峰 → hy3（DS-Pro高峰¥12无性价比，hy3¥4）", "hy3", ModelProvider::Hy3,
                  "high", 0.5);
  }
  return std::nullopt;
}

std::optional<RouteDecision> coding_route(std::string_view lowered, bool peak,
                                          const ModelAvailability& av) {
  const bool complex = contains_any(lowered, kComplex);
  if (complex) {
    if (!peak && av.deepseek) {
      return decide("重量级 Coding·平峰 → DS-Pro（SWE-bench 80.6 第一）", "deepseek-v4-pro",
                    ModelProvider::Deepseek, "high", 0.3);
    }
    if (av.hy3) {
      return decide("重量级 Coding·高峰 → hy3（DS-Pro高峰¥12无性价比，hy3¥4同级）", "hy3",
                    ModelProvider::Hy3, "high", 0.3);
    }
  }
  // Light coding goes straight here at any hour and does not try deepseek. Without hy3 the result
  // is empty, and route_model carries on with the tier.
  if (av.hy3) {
    return decide("轻量级 Coding/Agent → hy3（实测强、不涨价）", "hy3", ModelProvider::Hy3, "high",
                  0.3);
  }
  return std::nullopt;
}

}  // namespace

std::string_view provider_name(ModelProvider p) {
  switch (p) {
    case ModelProvider::Deepseek:
      return "deepseek";
    case ModelProvider::Mimo:
      return "mimo";
    case ModelProvider::Hy3:
      return "hy3";
    case ModelProvider::Zhipu:
      return "zhipu";
  }
  // Reached only by a value outside the listed enumerators. With no default label in the switch,
  // compilers can warn when a new enumerator is not handled.
  return "deepseek";
}

// Shifts UTC by eight hours and wraps at midnight: UTC hour 15 gives 23, hour 16 gives 0. Seconds
// must not be negative, since % keeps the sign.
int beijing_hour(std::int64_t unix_seconds) {
  const int h = static_cast<int>((unix_seconds / 3600) % 24);
  return h >= 16 ? h - 16 : h + 8;
}

bool is_peak_time(std::int64_t unix_seconds) {
  // Keeps negative times away from beijing_hour, where -36000 would come out as hour -2.
  if (unix_seconds < 0) return false;
  const int h = beijing_hour(unix_seconds);
  // Both ends are whole hours, so the peaks run from 9:00 to 11:59 and from 14:00 to 17:59.
  return (h >= 9 && h <= 11) || (h >= 14 && h <= 17);
}

std::expected<RouteDecision, std::string> route_turn(std::string_view text, Tier tier, bool images,
                                                     const ModelAvailability& available) {
  if (tier == Tier::Task) {
    if (available.long_horizon) {
      return decide("任务档 → GLM-5.2（长程旗舰，1M 上下文）", "glm-5.2", ModelProvider::Zhipu,
                    "high", 0.5);
    }
    // Without the long-horizon model a Task turn is routed exactly like a Deep one.
    tier = Tier::Deep;
  }
  // The empty third field leaves it to route_model to detect time sensitivity from the text.
  return route_model(RouteRequest{text, images, std::nullopt, tier}, available);
}

std::expected<RouteDecision, std::string> route_model(const RouteRequest& req,
                                                      const ModelAvailability& av) {
  if (req.images) {
    if (!av.mimo) return std::unexpected(std::string(kMultimodalUnavailable));
    return decide("多模态（带图）→ mimo-v2.5", "mimo-v2.5", ModelProvider::Mimo, "high", 0.5);
  }
  // An explicit value from the caller, true or false, overrides the keyword result.
  const bool time_sensitive = req.time_sensitive.value_or(contains_any(req.text, kTimeSensitive));
  if (time_sensitive) {
    if (av.mimo) {
      // This is the one decision that turns web search on.
      return decide("时效性/需联网 → mimo-v2.5（原生联网搜索）", "mimo-v2.5", ModelProvider::Mimo,
                    "high", 0.5, true);
    }
    return decide("时效性但 MiMo 不可用 → 降级 hy3（无联网，信息可能过时）", "hy3",
                  ModelProvider::Hy3, req.tier == Tier::Quick ? "low" : "high", 0.5);
  }
  // Read afresh at every routing.
  const bool peak = is_peak_time(clock::now_seconds());
  // Returns in both cases, so a Quick turn is never examined for coding words.
  if (req.tier == Tier::Quick) {
    if (!peak && av.deepseek) {
      return decide("quick 档·平峰 → DS-flash（最省，¥2/M输出）", "deepseek-v4-flash",
                    ModelProvider::Deepseek, "low", 0.6);
    }
    return decide("quick 档·高峰 → hy3（DS高峰翻倍，hy3不涨价）", "hy3", ModelProvider::Hy3, "low",
                  0.6);
  }
  const std::string lowered = utf8::to_lower(req.text);
  if (contains_any(lowered, kCoding)) {
    // An empty result is not an error; a Deep turn still gets its own route next, and others go to
    // the standard one.
    if (auto d = coding_route(lowered, peak, av)) return *d;
  }
  if (req.tier == Tier::Deep) {
    if (auto d = deep_route(peak, av)) return *d;
  }
  // standard_route always yields a decision, which closes the chain.
  return standard_route(req.text, peak, av);
}

}  // namespace fw
