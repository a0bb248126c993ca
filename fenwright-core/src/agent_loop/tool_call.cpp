/*
 * Finds who runs a tool call and turns whatever happens, be it a result, an error, a passed limit
 * or lost work, into a text. execute_tool_calls picks the path by name; server_tool and
 * builtin_tool start the work through run_with_limit and translate its outcome, and a browser call
 * that fails with a connection error continues in browser_retry. The wait ignores the run's token,
 * but the work's own token follows it, so a stop reaches the work and its answer still comes back
 * through the normal path.
 */
#include "agent_loop/tool_call.h"

#include <array>
#include <chrono>
#include <expected>

#include <fmt/format.h>

#include "agent_loop/capability.h"
#include "agent_loop/runtime.h"
#include "agent_loop/stream.h"
#include "base/json.h"
#include "base/limit.h"
#include "base/log.h"
#include "mcp_bridge/mcp_bridge.h"
#include "subagent/subagent.h"
#include "tools/catalogue.h"

namespace fw {

namespace {

using McpOutcome = std::expected<std::string, std::string>;

constexpr std::string_view kLogMcpTimedOut = "[agent] MCP 工具 {} 执行超时（{}s）";
constexpr std::string_view kLogMcpFailed = "[agent] MCP 工具 {} 执行失败: {}";
constexpr std::string_view kLogBrowserBridgeDown =
    "[agent] 浏览器 HTTP 桥未启动，通知前端启动 Chrome 并等待重试";
constexpr std::string_view kLogBrowserRetryOk = "[agent] 浏览器启动完成，重试 {} 成功（等待 {}s）";
constexpr std::string_view kLogBrowserRetryFailed = "[agent] 浏览器重试仍失败（{}s）：{}";
constexpr std::string_view kLogBrowserGaveUp = "[agent] 浏览器启动等待超时（15s），放弃重试";
constexpr std::string_view kLogCapabilityFallback =
    "[agent] 能力兜底：{} 失败，疑似「{}」未注册，弹窗请求开启";
constexpr std::string_view kLogToolTimedOut = "[agent] 工具 {} 执行超时（{}s）";
constexpr std::string_view kFallbackReason = "调用 {} 失败，需要开启「{}」能力才能继续";
// Ended without a result (the work threw): reported like a tool failure.
constexpr std::string_view kWorkLost = "执行异常中断";

constexpr std::array<std::string_view, 5> kConnectionWords{"连接", "connect", "refused", "9300",
                                                           "http"};

// Drops the fraction: 1500 ms is reported as 1 s.
std::int64_t whole_seconds(Millis d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether the tool name belongs to a registered server, and whether that
// server still reads its input.
struct ServerMatch {
  bool matched = false;
  bool live = false;
};

// The lookup and the liveness check share one registry lock, since the iterator and the server
// reference are valid only under it. The lock is released on return, before any request is sent,
// so a server can still end in between; the call then fails like any other.
ServerMatch match_server(McpRegistry& registry, std::string_view tool_name) {
  McpRegistryLock reg(registry);
  auto it = find_mcp_server_for_tool(reg.servers(), tool_name);
  if (it == reg.servers().end()) return {};
  return {true, reg.with_server(*it->second, [](McpServer& s) { return s.is_live(); })};
}

// The call's token is cancelled by its limit and, as for a builtin tool,
// with the run's token (the run is then being abandoned).
LimitResult<McpOutcome> call_server(const std::shared_ptr<McpRegistry>& registry,
                                    const std::string& name, const std::string& arguments,
                                    Millis limit, const CancelToken& run) {
  // The work captures copies and a shared_ptr to the registry, because it may outlive this call
  // once the limit has passed. CancelToken::none() keeps a stop from ending the wait itself.
  return run_with_limit<McpOutcome>("mcp-call", limit, CancelToken::none(),
                                    [registry, name, arguments, run](const CancelToken& token) {
                                      // Passes a cancel of the run on to this call's token.
                                      // Without it, the work of an abandoned run would go on until
                                      // its own limit.
                                      auto follow = run.on_cancel([token] { token.cancel(); });
                                      return mcp_call_tool(*registry, name, arguments, token);
                                    });
}

std::string browser_retry(const TurnContext& turn, const std::string& name,
                          const std::string& arguments) {
  const EngineSettings& st = turn.runtime->settings;
  log::info(log::kAgentLoop, kLogBrowserBridgeDown);
  // Asks the front end to start the browser; the loop below then gives it time to come up.
  turn.sink->emit_agent_event(
      AgentEvent::CapabilityEnabled{std::string(kBrowserCapability), std::string(kBrowserLabel)});
  Millis paused{0};
  for (;;) {
    // Only pauses count against the budget, not the time spent in attempts, so the whole wait can
    // be longer. With a budget of 15 s and a pause of 3 s, attempts follow the pauses at 3, 6, 9,
    // 12 and 15 s, and the next check gives up.
    if (paused >= st.browser_retry_budget) {
      log::warn(log::kAgentLoop, kLogBrowserGaveUp);
      return std::string(kBrowserGaveUp);
    }
    // A stop (or the abandonment of the run) ends the waiting at once.
    if (!sleep_for(st.browser_retry_pause, turn.cancel)) {
      return fmt::format(kMcpToolFailed, kUserStopped);
    }
    paused += st.browser_retry_pause;
    // Each attempt has its own limit, separate from tool_call_timeout, so one hanging attempt does
    // not take the time of a full tool call.
    auto r = call_server(turn.runtime->mcp_registry, name, arguments, st.browser_retry_call_timeout,
                         turn.cancel);
    // An attempt that timed out or was lost has no value to read and simply leads to the next
    // pause.
    if (r.outcome != WaitOutcome::Ready) continue;
    // From here on every error is retried, not just connection errors; the last one is only
    // logged.
    if (*r.value) {
      log::info(log::kAgentLoop, kLogBrowserRetryOk, name, whole_seconds(paused));
      return std::move(**r.value);
    }
    log::debug(log::kAgentLoop, kLogBrowserRetryFailed, whole_seconds(paused), r.value->error());
  }
}

std::string server_tool(const TurnContext& turn, const std::string& name,
                        const std::string& arguments, bool live) {
  const Millis limit = turn.runtime->settings.tool_call_timeout;
  std::string error;
  if (!live) {
    // Its output has ended: nothing would answer, so no request is sent.
    error = std::string(kMcpChannelClosed);
  } else {
    auto r = call_server(turn.runtime->mcp_registry, name, arguments, limit, turn.cancel);
    if (r.outcome == WaitOutcome::Ready && *r.value) return std::move(**r.value);
    // A passed limit returns at once and never starts the browser retry, which is reserved for
    // calls that failed with an error text.
    if (r.outcome == WaitOutcome::TimedOut || r.outcome == WaitOutcome::Cancelled) {
      log::warn(log::kAgentLoop, kLogMcpTimedOut, name, whole_seconds(limit));
      return fmt::format(kMcpToolTimedOut, name, whole_seconds(limit));
    }
    // Without a ready value the work ended by throwing, so there is no error text of its own to
    // report.
    error = r.outcome == WaitOutcome::Ready ? r.value->error() : std::string(kWorkLost);
  }
  log::warn(log::kAgentLoop, kLogMcpFailed, name, error);
  if (name.starts_with(kBrowserToolPrefix) && is_browser_connection_error(error)) {
    return browser_retry(turn, name, arguments);
  }
  return fmt::format(kMcpToolFailed, error);
}

std::string builtin_tool(const TurnContext& turn, const std::string& name,
                         const std::string& arguments) {
  const Millis limit = turn.runtime->settings.tool_call_timeout;
  // Copied for the task, which may still be running after this function has stopped waiting and
  // the turn has ended.
  std::optional<std::string> work_dir = turn.request.work_dir;
  // The wait ends only with the call or its limit. The call's own token is
  // also cancelled with the run's: the run is then being abandoned (the
  // delegation's or the turn's outer limit), and its call goes with it.
  auto r = run_with_limit<ToolOutcome>("tool-call", limit, CancelToken::none(),
                                       [executor = turn.executor, name, arguments, work_dir,
                                        run = turn.cancel](const CancelToken& token) {
                                         auto follow = run.on_cancel([token] { token.cancel(); });
                                         return executor->execute(name, arguments, work_dir, token);
                                       });
  switch (r.outcome) {
    case WaitOutcome::Ready:
      // Ready means only that the work finished: the value holds either the tool's text or its
      // error, and the error is wrapped in the failure text below.
      if (*r.value) return std::move(**r.value);
      return fmt::format(kBuiltinToolFailed, r.value->error());
    case WaitOutcome::Gone:
      return fmt::format(kBuiltinToolFailed, kWorkLost);
    // Both outcomes end in the same timeout text, logged with the configured limit rather than the
    // time that really passed.
    case WaitOutcome::TimedOut:
    case WaitOutcome::Cancelled:
      break;
  }
  log::warn(log::kAgentLoop, kLogToolTimedOut, name, whole_seconds(limit));
  return fmt::format(kBuiltinToolTimedOut, name, whole_seconds(limit));
}

}  // namespace

// A plain substring search: "Connection refused" matches through "refused", while "Connection
// reset" matches nothing because of its capital C.
bool is_browser_connection_error(std::string_view error) {
  for (auto word : kConnectionWords) {
    if (error.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string capability_fallback_arguments(std::string_view capability_id, std::string_view label,
                                          std::string_view tool_name) {
  ordered_json args = ordered_json::object();
  args["capability"] = std::string(capability_id);
  // The text names the tool first and the label second, the reverse of the parameter order.
  args["reason"] = fmt::format(kFallbackReason, tool_name, label);
  return dump_json(args);
}

std::string execute_tool_calls(const TurnContext& turn, const ToolCall& call) {
  const std::string& name = call.function.name;
  const std::string& arguments = call.function.arguments;
  AgentRuntime& rt = *turn.runtime;

  // Delegation goes first and gets no time limit here.
  if (name == kTaskTool) return delegate_task(turn, call);

  // A registered server's tool wins over the capability fallback and over a builtin tool of the
  // same name.
  if (auto m = match_server(*rt.mcp_registry, name); m.matched) {
    return server_tool(turn, name, arguments, m.live);
  }

  if (auto cap = capability_for_tool(name)) {
    bool registered = false;
    // Reached when no registered server claimed the tool. If the capability's server is registered
    // all the same, enabling it again would not help, so the call falls through to the builtin
    // tools.
    for (const auto& server : mcp_server_names(*rt.mcp_registry)) registered |= server == *cap;
    if (!registered) {
      // A capability without a catalogue entry has no label to show and also falls through.
      if (auto entry = find_capability(*cap)) {
        log::info(log::kAgentLoop, kLogCapabilityFallback, name, entry->label);
        // The answer to the enabling request becomes this call's result; the tool itself is not
        // run afterwards.
        return enable_capability_tool(turn,
                                      capability_fallback_arguments(*cap, entry->label, name));
      }
    }
  }

  return builtin_tool(turn, name, arguments);
}

}  // namespace fw
