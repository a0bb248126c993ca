// Delegation to an employee sub-agent: the "task" tool runs the work as a
// whole turn of its own in a new child session, under the employee prompt,
// on a fresh runtime that shares the store and the capability registry with
// the parent. The sub-agent runs on a task of its own; the parent's tool
// step waits for it up to runtime.settings.subagent_timeout (240 s), then
// closes its gate (a child of the parent run's, also closed with it) and
// cancels and abandons it: it owns everything it still touches, and nothing
// it sends or writes afterwards gets out.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/runtime.h"
#include "agent_loop/turn_context.h"
#include "agent_loop/turn_request.h"
#include "llm_client/chat.h"

namespace fw {

inline constexpr std::string_view kSubagentFailed = "子 agent 执行失败: {}";
inline constexpr std::string_view kTaskArgsFailed = "task 参数解析失败: {}";
inline constexpr std::string_view kSubagentReply = "【{}】的回复：\n{}";
inline constexpr std::string_view kSubagentTurnFailed = "[{} 执行失败: {}]";
inline constexpr std::string_view kSubagentTimedOutPartial =
    "[{} 执行超时（{}s）已中止，以下是其部分产出：\n{}]";
inline constexpr std::string_view kSubagentTimedOutEmpty =
    "[{} 执行超时（{}s），已中止。可拆分成更小的子任务重试。]";
inline constexpr std::string_view kSubagentNoAnswer = "（子 agent 未返回结果）";

// The definitions a delegated employee is offered: `tools` without every
// "enable_capability" entry, order kept.
std::vector<ToolDefinition> subagent_tool_definitions(const std::vector<ToolDefinition>& tools);

// The child request of a delegation (session, input, role, employee prompt,
// tier 1, mode "auto", the parent's work_dir, key, model and base URL).
TurnRequest subagent_request(const TurnRequest& parent, std::string_view child_session_id,
                             std::string_view description, std::string_view role_id,
                             std::string_view title);

// The "task" branch of one tool call of `turn`; every outcome is a text (a
// stopped employee is a failed one). The employee's turn gets a record of
// its own: a fresh runtime (its own copy of the parent's llm, the parent's
// store, registry and settings), a new turn id, the child request, the
// parent's tools without "enable_capability", a new builtin executor, and a
// child of the parent's token and gate (its sink gated by that child gate).
// Rolls the child's token usage up into the parent's turn.
std::string delegate_task(const TurnContext& turn, const ToolCall& call);

// Runs a delegated employee's turn (its whole record, see delegate_task) on
// the calling task; the error of run_turn_loop, or "用户已停止" when the turn
// was stopped (an employee that was stopped has not answered).
std::expected<void, std::string> run_subagent(TurnContext employee);

}  // namespace fw
