/*
 * Watches a streamed reply for loops and turns its token counts into cost. The append functions
 * grow the tracker's text and its character count together, and the checks compare that count with
 * a mark, so the periodic-tail test over the text runs only once per step. A hit logs a warning,
 * sends a notice to the sink and returns the failure text as an error. The accounting functions
 * work on the tracker alone and need no guard state.
 */
#include "agent_loop/reply_guards.h"

#include <cmath>

#include <fmt/format.h>

#include "agent_loop/text_checks.h"
#include "base/log.h"
#include "base/saturate.h"
#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::string_view kReasoningLoopNotice = "\n\n💡 检测到思考过程在原地打转，已中断并重试。";
constexpr std::string_view kReasoningCapNotice =
    "\n\n💡 思考时间过长，已中断。正在用更直接的方式重试…";
constexpr std::string_view kTextLoopNotice = "\n\n🔁 检测到输出异常重复，正在重新生成…\n";
constexpr std::string_view kTextLoopFailure = "文本输出出现重复死循环，已中断";
// The guards' failure texts and log lines ({} is the text's character count).
constexpr std::string_view kReasoningLoopFailure =
    "reasoning_loop_detected: 思考过程出现周期性重复（{}字符），疑似过度权衡死循环";
constexpr std::string_view kReasoningCapFailure =
    "reasoning_too_long: 思考达 {} 字符仍无工具调用或回复，疑似决策瘫痪";
constexpr std::string_view kLogReasoningLoop =
    "[agent] 思考死循环检测命中：reasoning 尾部周期性重复（{} 字符），中断流";
constexpr std::string_view kLogReasoningCap =
    "[agent] 思考硬上限命中：reasoning 达 {} 字符仍无产出，强制中断";
constexpr std::string_view kLogTextLoop =
    "[agent] 文本死循环检测命中：尾部出现严重周期性重复，中断当前流（{} 字符）";

// Takes hundredths of a yuan and returns yuan: 12.5 becomes 13, then 0.13.
double round_cents(double yuan_times_100) {
  return std::round(yuan_times_100) / 100.0;  // halves away from zero
}

}  // namespace

// The marks are left as they are. With a fresh state and 1000 reasoning characters already in the
// tracker, the first reasoning check therefore runs its loop test at once.
void ReplyGuardState::recount(const TurnTracker& tracker) {
  reasoning_chars = utf8::char_count(tracker.reasoning);
  text_chars = utf8::char_count(tracker.text);
}

void append_reasoning(TurnTracker& tracker, ReplyGuardState& state, std::string_view piece) {
  tracker.reasoning += piece;
  state.reasoning_chars += utf8::char_count(piece);
}

void append_text(TurnTracker& tracker, ReplyGuardState& state, std::string_view piece) {
  tracker.text += piece;
  state.text_chars += utf8::char_count(piece);
}

std::expected<void, std::string> check_reasoning_guards(TurnTracker& tracker,
                                                        ReplyGuardState& state, EventSink& sink) {
  const std::size_t n = state.reasoning_chars;
  if (n >= state.reasoning_mark + kReasoningLoopStep) {
    // The mark takes the real count, not a multiple of the step: a piece that lifts the count from
    // 790 to 1000 causes one test, and the next comes at 1800.
    state.reasoning_mark = n;
    if (has_periodic_tail(tracker.reasoning)) {
      log::warn(log::kAgentLoop, kLogReasoningLoop, n);
      sink.emit_agent_event(AgentEvent::Text{std::string(kReasoningLoopNotice)});
      return std::unexpected(fmt::format(kReasoningLoopFailure, n));
    }
  }
  // Has no mark, so it is tested on each call. A single tool call or any answer text in the
  // tracker switches it off.
  if (n >= kReasoningCap && tracker.tool_calls.empty() && tracker.text.empty()) {
    log::warn(log::kAgentLoop, kLogReasoningCap, n);
    sink.emit_agent_event(AgentEvent::Text{std::string(kReasoningCapNotice)});
    return std::unexpected(fmt::format(kReasoningCapFailure, n));
  }
  return {};
}

std::expected<void, std::string> check_text_guard(TurnTracker& tracker, ReplyGuardState& state,
                                                  EventSink& sink) {
  const std::size_t n = state.text_chars;
  if (n < state.text_mark + kTextLoopStep) return {};
  state.text_mark = n;
  if (!has_periodic_tail(tracker.text)) return {};
  log::warn(log::kAgentLoop, kLogTextLoop, n);
  sink.emit_agent_event(AgentEvent::Text{std::string(kTextLoopNotice)});
  // At 450 characters the first 150 stay; at 300 or fewer nothing does, and the test keeps the
  // unsigned subtraction from wrapping. The kept characters are converted to bytes because resize
  // counts bytes, and a cut inside a character would leave broken UTF-8.
  const std::size_t keep = n > kTextLoopCut ? n - kTextLoopCut : 0;
  tracker.text.resize(utf8::byte_len_of_chars(tracker.text, keep));
  state.text_chars = keep;
  return std::unexpected(std::string(kTextLoopFailure));
}

double price_per_segment(Tier tier) {
  switch (tier) {
    case Tier::Quick:
      return 0.1;
    case Tier::Deep:
      return 0.5;
    default:
      return 0.2;
  }
}

void account_usage(TurnTracker& tracker, std::uint64_t prompt_tokens,
                   std::uint64_t completion_tokens, std::uint64_t reasoning_tokens, Tier tier,
                   EventSink& sink) {
  // The counts come from the server: every sum saturates, so an absurd count
  // never wraps into a small one.
  tracker.input_tokens = saturating_add(tracker.input_tokens, prompt_tokens);
  tracker.output_tokens = saturating_add(tracker.output_tokens, completion_tokens);
  tracker.reasoning_tokens = saturating_add(tracker.reasoning_tokens, reasoning_tokens);
  const double price = price_per_segment(tier);
  const double chunk_tokens = static_cast<double>(
      saturating_add(saturating_add(prompt_tokens, completion_tokens), reasoning_tokens));
  // Each chunk is rounded before it is added: at 0.2 per segment, 10,000 tokens add 0.04 yuan and
  // 1,000 tokens add nothing.
  tracker.cost_yuan +=
      round_cents(chunk_tokens / static_cast<double>(kTokensPerSegment) * price * 100.0);

  const std::uint64_t total = saturating_add(
      saturating_add(tracker.input_tokens, tracker.output_tokens), tracker.reasoning_tokens);
  // Rounded up without adding first, which would wrap at the top.
  const std::uint64_t seg = total / kTokensPerSegment + (total % kTokensPerSegment != 0 ? 1 : 0);
  // The estimate charges whole segments of the running total at this chunk's tier, so it can
  // differ from cost_yuan: 60,000 tokens at 0.2 are two segments, 0.40 yuan, where one chunk of
  // that size costs 0.24.
  const double estimate = round_cents(price * static_cast<double>(seg) * 100.0);
  sink.emit_agent_event(AgentEvent::BudgetProgress{budget_progress_content(seg, total, estimate)});
}

void account_billing(TurnTracker& tracker, std::string_view tier, double credits_charged,
                     double balance) {
  tracker.credits_charged += credits_charged;
  tracker.credits_balance = balance;
  tracker.credits_tier = std::string(tier);
}

}  // namespace fw
