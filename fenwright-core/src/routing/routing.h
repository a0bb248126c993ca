// Which model serves a turn: keyword classes of the user's text, the tier,
// attached images, Beijing peak hours (from base/clock.h's wall clock) and the
// availability switches. Pure apart from reading the clock; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm_client/request.h"

namespace fw {

enum class ModelProvider : std::uint8_t { Deepseek = 0, Mimo = 1, Hy3 = 2, Zhipu = 3 };

// "deepseek", "mimo", "hy3", "zhipu".
std::string_view provider_name(ModelProvider p);

struct ModelChoice {
  std::string id;
  ModelProvider provider = ModelProvider::Deepseek;
};

struct RouteDecision {
  std::string reason;
  ModelChoice model;
  ModelChoice fallback;
  std::string effort;  // "low", "medium" or "high"
  double temperature = 0.7;
  bool web_search = false;
};

// Nothing in the system changes these; the defaults are the fixed values.
struct ModelAvailability {
  bool long_horizon = false;  // glm-5.2
  bool deepseek = true;
  bool hy3 = true;
  bool mimo = true;
};

struct RouteRequest {
  std::string_view text;
  bool images = false;
  std::optional<bool> time_sensitive;  // unset: from the keyword test
  Tier tier = Tier::Standard;
};

inline constexpr std::string_view kMultimodalUnavailable = "MULTIMODAL_UNAVAILABLE";

std::expected<RouteDecision, std::string> route_turn(std::string_view text, Tier tier, bool images,
                                                     const ModelAvailability& available = {});
std::expected<RouteDecision, std::string> route_model(const RouteRequest& req,
                                                      const ModelAvailability& available = {});

// Beijing hour (0-23) of a wall-clock reading in whole seconds since 1970.
int beijing_hour(std::int64_t unix_seconds);
// 09:00-11:59 and 14:00-17:59 Beijing time; a clock before 1970 is off-peak.
bool is_peak_time(std::int64_t unix_seconds);

}  // namespace fw
