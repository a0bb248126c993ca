// The tool batch of one model reply: for each call in the model's order,
// announce and record it, decide whether it may run (enable_capability, the
// session's plan approval, the risk class and, when needed, a permission
// ask), run it or refuse it with a text, announce and record the result,
// publish citations, take a recovery anchor and finish its usage row. Calls
// run strictly one after another on the turn's task. Locks: plan_states' lock
// for one lookup per call and pending_permissions' lock inside the ask, never
// both, never across a tool run or a wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/stream.h"
#include "agent_loop/tool_call.h"

namespace fw {

inline constexpr std::string_view kCancelledPlaceholder = "（操作已被取消：{}）";
inline constexpr std::string_view kRiskRefused = "权限拒绝：当前为{}模式，{} 工具不允许执行";

// Usage-row status and error type of a finished call, from the words in its
// result text (case-sensitive, first match wins): "超时"/"timed out" give
// timeout, "失败"/"error"/"已阻止" give error, else completed (no error type).
struct ToolResultStatus {
  std::string_view status;
  std::optional<std::string_view> error_type;
};
ToolResultStatus tool_result_status(std::string_view result);

// Emits ToolResult, appends the "tool_result" event (both with the output cut
// to 2000 bytes) and publishes citations for knowledge-base tools: it sends
// and writes the result, not only builds it (the name is the engine's own
// for this operation, so it stays).
void build_tool_result(const TurnContext& turn, std::string_view result, std::string_view tool_name,
                       std::string_view call_id);

// Runs the tool calls of one model reply (the name, the engine's own for this
// operation, is that of the step they belong to): one result text per call,
// in call order; calls not begun when the run's token is cancelled get the
// placeholder. Never fails.
std::vector<std::string> run_model_step(const TurnContext& turn,
                                        const std::vector<CollectedToolCall>& calls);

}  // namespace fw
