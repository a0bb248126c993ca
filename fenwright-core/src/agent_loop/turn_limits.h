// The checks that keep a turn from running away: the step maximum, the
// run-time limit by tier, the budget cap, the repeated-call detector, the
// nudge for a reply that only thinks, and the reaction to failing steps.
// Each is a small decision the turn driver makes between or after steps;
// the functions that log and notify do both themselves and return whether
// the turn must end. All run on the turn's task; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/runtime.h"
#include "agent_loop/stream.h"
#include "agent_loop/turn_context.h"
#include "base/clock.h"

namespace fw {

inline constexpr std::string_view kRunTimeLog =
    "[agent] turn_loop 总超时：{}s（depth={}，迭代上限 {} 轮未跑满即中止）";
inline constexpr std::string_view kRunTimeNotice =
    "\n\n⏱️ "
    "本次任务已运行较久，为避免长时间等待已自动停止。你可以换个更具体的指令重试，或拆分成小步骤。"
    "\n";
inline constexpr std::string_view kBudgetLog =
    "[agent] 预算封顶：估算 ¥{:.2f} >= 上限 ¥{:.2f}，停止迭代";
inline constexpr std::string_view kBudgetNotice =
    "\n\n💰 本次任务预估花费已达 ¥{:.2f}（预算上限 "
    "¥{:.2f}），已自动停止。如需继续，可提高预算后重试。\n";
inline constexpr std::string_view kRepeatLog =
    "[agent] doom loop 检测命中：工具 {} 连续 {} 轮完全相同调用，阻止执行并提示换方法";
inline constexpr std::string_view kRepeatNotice =
    "\n\n🔁 检测到重复操作（同一工具相同参数连续多次），已阻止并跳过。正在换一种方式继续…\n";
inline constexpr std::string_view kNudgeLog =
    "[agent] 检测到纯思考无产出：reasoning {} 字符但无正文无工具调用，注入行动提示";
inline constexpr std::string_view kNudgeHint =
    "（系统提示）你刚才思考了很久但没有采取任何行动，也没有给出回复。请立刻行动：要么调用需要的工具"
    "，要么直接给出结论。不要再权衡——选最简单可行的方式立刻执行。";
inline constexpr std::string_view kNudgeNotice = "\n\n💡 重新聚焦，直接行动…\n";
inline constexpr std::string_view kPoisonLog =
    "[agent] session 毒化检测：连续 {} 次失败，判定毒化，建议重建干净 session";
inline constexpr std::string_view kPoisonNotice =
    "\n\n⚠️ 连续多次失败，正在重建会话上下文…\n";
inline constexpr std::string_view kPoisonError =
    "SESSION_POISONED: 连续{}次失败，session已标记毒化";

// A reply with no answer whose reasoning has at least this many characters
// gets the nudge.
inline constexpr std::size_t kNudgeReasoningChars = 1500;
// Consecutive failed model steps that mark the session as poisoned.
inline constexpr std::uint32_t kPoisonedAfterFailures = 3;

// The tier's run-time limit (tiers past the table take its last entry).
Millis run_time_limit(const EngineSettings& settings, Tier tier);

// True (after the warn log and the ⏱️ notice) when more than the tier's
// limit has passed since `start`; exactly the limit passes.
bool run_time_exceeded(clock::MonoTime start, clock::MonoTime now, const EngineSettings& settings,
                       Tier tier, EventSink& sink);

// True (after the info log and the 💰 notice) when a cap is set and the
// accumulated cost has reached it.
bool budget_reached(std::optional<double> cap, double cost, EventSink& sink);

// The repeat detector: the previous tool step's signatures and how many
// steps in a row have had exactly them.
class RepeatGuard {
 public:
  // Counts a reply's calls in; gives the repeat count after this step.
  std::uint32_t observe(const std::vector<CollectedToolCall>& calls);
  std::uint32_t count() const { return count_; }

 private:
  std::vector<std::string> previous_;
  std::uint32_t count_ = 0;
};
// The third identical step in a row and every further one are blocked.
inline constexpr std::uint32_t kBlockedRepeatCount = 3;

// Warn log and 🔁 notice for a blocked step; gives the calls' results.
std::vector<std::string> block_repeated_calls(const std::vector<CollectedToolCall>& calls,
                                              std::uint32_t count, EventSink& sink);

// The reply only thought: no answer, reasoning of kNudgeReasoningChars
// characters or more, and the run not stopped.
bool needs_thinking_nudge(const TurnTracker& tracker, bool cancelled);

// The words of a tool result that failed (case-sensitive); the time-out word
// also marks it as timed out in its usage row.
inline constexpr std::string_view kToolTimeoutWord = "超时";
inline constexpr std::string_view kToolFailureWords[] = {"失败", kToolTimeoutWord, "error",
                                                         "已阻止"};

// True when a tool result counts as a failure for the turn's figures: it
// holds one of kToolFailureWords.
bool counts_as_tool_error(std::string_view result);

// A failed model step: counts it; at kPoisonedAfterFailures the session is
// marked "failed" (log, ⚠️ notice) and the error becomes the poisoned text.
// Gives the error text the turn ends with.
// The status write passes the turn's gate.
std::string failed_step_error(const TurnContext& turn, TurnTracker& tracker, std::string error);

}  // namespace fw
