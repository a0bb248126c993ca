// One tool call that the tool batch decided to run, dispatched in a fixed
// order: the delegation tool "task", a registered capability server's tool
// (with the browser start-up retry), the capability fallback for a tool of a
// capability that is not running, and the builtin tools. Every outcome is a
// text. Runs on the turn's task; server and builtin calls run on a task of
// their own under a time limit and are abandoned when it passes (they keep
// what they use alive through shared_ptrs).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/turn_context.h"
#include "llm_client/chat.h"

namespace fw {

inline constexpr std::string_view kTaskTool = "task";
inline constexpr std::string_view kBrowserCapability = "halvorn-browser";
inline constexpr std::string_view kBrowserToolPrefix = "halvorn-browser_";
inline constexpr std::string_view kBrowserLabel = "操控浏览器";

// Texts of the outcomes ("{}" filled in order).
inline constexpr std::string_view kMcpToolTimedOut = "MCP 工具 {} 执行超时（{}s），已跳过";
inline constexpr std::string_view kMcpToolFailed = "MCP 工具执行失败: {}";
inline constexpr std::string_view kBrowserGaveUp =
    "浏览器启动超时，请稍后重试或检查 Chrome 是否正常运行。";
inline constexpr std::string_view kBuiltinToolFailed = "工具执行失败: {}";
inline constexpr std::string_view kBuiltinToolTimedOut = "工具 {} 执行超时（{}s），已跳过";

// A failed browser call whose error text contains one of these words starts
// the browser retry (case-sensitive).
bool is_browser_connection_error(std::string_view error);

// The arguments handed to enable_capability_tool when a capability's tool is
// called while its server is not registered: {"capability","reason"}.
std::string capability_fallback_arguments(std::string_view capability_id, std::string_view label,
                                          std::string_view tool_name);

// Runs one call (of the turn's working request, with its executor and
// sink), whatever the plural of the name says: the name is the engine's own
// for this operation, so it stays. Never fails. The limits come from the
// turn's settings(). The run's token does not end the wait for a call; it is
// handed to a delegation, a server's or builtin tool's work is cancelled
// with it, and it ends the browser retry's pauses (the result is then "MCP
// 工具执行失败: 用户已停止").
std::string execute_tool_calls(const TurnContext& turn, const ToolCall& call);

}  // namespace fw
