/*
 * Decides when a turn must stop or change course, judging by elapsed time, cost, repeated calls,
 * replies without text and failed steps. Only the repeat guard keeps state here, the last
 * signatures and their count; the failure count lives in the turn's tracker. The nudge and tool
 * error checks just answer, while the others also write the log line and the user's notice when
 * they fire.
 */
#include "agent_loop/turn_limits.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_loop/loop_helpers.h"
#include "base/log.h"
#include "base/utf8.h"
#include "event_store/event_store.h"

namespace fw {

Millis run_time_limit(const EngineSettings& settings, Tier tier) {
  return limit_for_tier(settings.run_time_limits, tier);
}

bool run_time_exceeded(clock::MonoTime start, clock::MonoTime now, const EngineSettings& settings,
                       Tier tier, EventSink& sink) {
  const Millis limit = run_time_limit(settings, tier);
  if (now - start <= limit) return false;
  // Rounded down for the log only: 90500 ms shows as 90, while the comparison above uses the full
  // value.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  log::warn(log::kAgentLoop, kRunTimeLog, seconds, static_cast<int>(tier), settings.max_steps);
  sink.emit_agent_event(AgentEvent::Text{std::string(kRunTimeNotice)});
  return true;
}

bool budget_reached(std::optional<double> cap, double cost, EventSink& sink) {
  // The negated >= lets a NaN cost pass without ending the turn. A cap of 0 ends it even at cost
  // 0.
  if (!cap || !(cost >= *cap)) return false;
  log::info(log::kAgentLoop, kBudgetLog, cost, *cap);
  sink.emit_agent_event(AgentEvent::Text{fmt::format(kBudgetNotice, cost, *cap)});
  return true;
}

std::uint32_t RepeatGuard::observe(const std::vector<CollectedToolCall>& calls) {
  auto signatures = tool_call_signatures(calls);
  // Steps A, A, B, B, B count 1, 2, 1, 2, 3. A step without signatures gives 0 and clears the
  // previous ones, so the next A starts again at 1.
  if (signatures.empty()) {
    count_ = 0;
  } else if (signatures == previous_) {
    count_ += 1;
  } else {
    count_ = 1;
  }
  previous_ = std::move(signatures);
  return count_;
}

std::vector<std::string> block_repeated_calls(const std::vector<CollectedToolCall>& calls,
                                              std::uint32_t count, EventSink& sink) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& c : calls) names.push_back(c.name);
  // The names as a bracketed list of quoted names: ["read", "bash"].
  log::warn(log::kAgentLoop, kRepeatLog, fmt::format("{}", names), count);
  sink.emit_agent_event(AgentEvent::Text{std::string(kRepeatNotice)});
  return blocked_call_messages(calls, count);
}

bool needs_thinking_nudge(const TurnTracker& tracker, bool cancelled) {
  return !cancelled && tracker.text.empty() &&
         utf8::char_count(tracker.reasoning) >= kNudgeReasoningChars;
}

bool counts_as_tool_error(std::string_view result) {
  for (std::string_view word : kToolFailureWords) {
    if (result.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string failed_step_error(const TurnContext& turn, TurnTracker& tracker, std::string error) {
  tracker.failed_steps += 1;
  // Failures one and two return the error unchanged; from the third on, the poisoned text replaces
  // it and the original error is dropped.
  if (tracker.failed_steps < kPoisonedAfterFailures) return error;
  log::warn(log::kAgentLoop, kPoisonLog, tracker.failed_steps);
  EventSink& sink = *turn.sink;
  sink.emit_agent_event(AgentEvent::Text{std::string(kPoisonNotice)});
  (void)turn.gate->write(
      sink, [&] { return set_session_status(turn.store(), turn.session_id(), "failed"); });
  return fmt::format(kPoisonError, tracker.failed_steps);
}

}  // namespace fw
