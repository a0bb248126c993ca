/*
 * Carries each tool call of a model reply from announcement to a finished usage row and hands back
 * the texts that the driver stores as tool messages. run_model_step owns the loop; decide_and_run
 * chooses the mode, classifies the risk and then runs, refuses or asks; build_tool_result and
 * close_call publish and record what came back. Refusals and failures travel as ordinary result
 * texts, so a row's status is read from the words of its text. The outcome of a store write is
 * dropped here, so a failed write does not stop the batch.
 */
#include "agent_loop/tool_batch.h"

#include <mutex>

#include <fmt/format.h>

#include "agent_loop/capability.h"
#include "agent_loop/citations.h"
#include "agent_loop/events.h"
#include "agent_loop/permission.h"
#include "agent_loop/plan_state.h"
#include "agent_loop/runtime.h"
#include "agent_loop/text_checks.h"
#include "agent_loop/turn_limits.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "event_store/event_store.h"
#include "prompt/employee.h"
#include "tools/definitions.h"
#include "tools/risk.h"

namespace fw {

namespace {

constexpr std::string_view kLogCancelled = "[agent] cancel 中断：为剩余 {} 个工具补占位结果";
constexpr std::string_view kLogApprovalTaken =
    "[agent] plan approval 已消费：{} 放行（plan→执行，整 turn 放行）";
constexpr std::string_view kLogApproved = "[agent] plan 已批准（整 turn 放行）：{}";
constexpr std::string_view kLogRiskRefused = "[agent] 权限拒绝: {} ({})";

ToolCall as_tool_call(const CollectedToolCall& c) {
  return ToolCall{c.id, "function", ToolFunction{c.name, c.arguments}};
}

// The employee title shown on a delegation's ToolCall event.
std::optional<std::string> agent_name_of(const ToolCall& call) {
  if (call.function.name != kTaskTool) return std::nullopt;
  // If role_title has no title for the subagent type, the event goes out without an employee name;
  // the delegation itself is not affected.
  auto title = role_title(arg_subagent_type(call.function.arguments));
  if (!title) return std::nullopt;
  return std::string(*title);
}

// The mode a call is judged in: the request's, or "auto" once the session's
// plan is approved (the first call after an approval consumes it).
PermissionMode effective_mode(const TurnContext& turn, std::string_view tool_name) {
  const bool as_auto = turn.runtime->plan_states.with([&](PlanStateTable& states) {
    PlanState& state = plan_state_entry(states, turn.session_id());
    // Read before take_plan_approval, which uses up the armed approval. Afterwards the first call
    // could no longer be told from later ones. The flag only picks the log line; the mode depends
    // on approved alone.
    const bool armed = state.approval_armed;
    const bool approved = take_plan_approval(state);
    if (armed) {
      log::info(log::kAgentLoop, kLogApprovalTaken, tool_name);
    } else if (approved) {
      log::debug(log::kAgentLoop, kLogApproved, tool_name);
    }
    return approved;
  });
  // A request in "plan" mode with an approved plan is judged as "auto", while turn.request.mode
  // itself stays "plan".
  return permission_mode_from_text(as_auto ? std::string_view("auto") : turn.request.mode);
}

std::string decide_and_run(const TurnContext& turn, const ToolCall& call) {
  const std::string& name = call.function.name;
  const PermissionMode mode = effective_mode(turn, name);
  const std::optional<std::string_view> work_dir =
      turn.request.work_dir ? std::optional<std::string_view>(*turn.request.work_dir)
                            : std::nullopt;
  // A bash call outside the shell's sandbox gets the classifier's fallback
  // rule; the first bash call starts the sandbox here, and the user is told
  // once in the program's run when there is none.
  std::optional<UnconfinedShell> unconfined;
  // For other tools, or without an executor, unconfined stays empty and the classifier gets a null
  // pointer.
  if (name == "bash" && turn.executor) {
    unconfined = turn.executor->unconfined_shell();
    if (auto notice = turn.executor->take_notice()) {
      turn.sink->emit_agent_event(AgentEvent::Error{std::move(*notice), true});
    }
  }
  switch (classify_tool_risk(mode, name, call.function.arguments, work_dir,
                             unconfined ? &*unconfined : nullptr)) {
    case RiskVerdict::Allow:
      return execute_tool_calls(turn, call);
    case RiskVerdict::Deny:
      log::info(log::kAgentLoop, kLogRiskRefused, name, permission_mode_name(mode));
      // The refusal is returned as the call's result, so the model reads why the tool did not run.
      // The executor can append its own note.
      return fmt::format(kRiskRefused, permission_mode_name(mode), name) +
             (turn.executor ? turn.executor->refusal_note(name, call.function.arguments, work_dir)
                            : std::string());
    case RiskVerdict::Confirm:
      break;
  }
  // Only a Confirm verdict gets this far. The ask may wait for the user, so no lock may be held
  // here.
  auto answer = ask_permission(turn, call);
  if (answer.outcome == PermissionOutcome::Allowed) return execute_tool_calls(turn, call);
  return std::move(answer.text);
}

// Recovery anchor and the finished usage row of a call that got its text.
void close_call(const TurnContext& turn, const ToolCall& call, std::string_view result) {
  EventStore& store = *turn.runtime->event_store;
  // Taken before the gate is entered, because it needs only the text. Both writes below share one
  // pass of the gate, so a closed gate skips the anchor and the usage row together.
  const auto status = tool_result_status(result);
  (void)turn.gate->write(*turn.sink, [&] {
    auto anchored =
        create_recovery_anchor(store, turn.session_id(), turn.turn_id, call.id, call.function.name);
    // Finishes the row that run_model_step started under the same call id. The size is that of the
    // full result in bytes, not of the output cut for the event.
    finish_tool_usage(store, call.id, status.status, static_cast<std::int64_t>(result.size()),
                      status.error_type);
    return anchored;
  });
}

}  // namespace

ToolResultStatus tool_result_status(std::string_view result) {
  auto has = [&](std::string_view w) { return result.find(w) != std::string_view::npos; };
  // Timeout words are tested before error words: "error: request timed out" holds both and is
  // recorded as a timeout.
  if (has(kToolTimeoutWord) || has("timed out")) return {"timeout", "timeout"};
  if (counts_as_tool_error(result)) return {"error", "error"};
  return {"completed", std::nullopt};
}

void build_tool_result(const TurnContext& turn, std::string_view result, std::string_view tool_name,
                       std::string_view call_id) {
  turn.sink->emit_agent_event(
      AgentEvent::ToolResult{tool_result_content(call_id, tool_name, result)});
  json data = json::object();
  data["callID"] = std::string(call_id);
  data["name"] = std::string(tool_name);
  // Only the event's copy is cut. The citations below are built from the full result, and
  // run_model_step returns the full text too.
  data["output"] = std::string(utf8::cut_bytes(result, kToolResultContentMaxBytes));
  (void)turn.gate->write(*turn.sink, [&] {
    return append_event(*turn.runtime->event_store, turn.session_id(), turn.turn_id, "tool_result",
                        dump_json(data));
  });
  if (is_knowledge_base_tool(tool_name)) {
    if (auto citations = build_citations(result, call_id)) {
      turn.sink->emit_agent_event(AgentEvent::Citations{std::move(*citations)});
    }
  }
}

std::vector<std::string> run_model_step(const TurnContext& turn,
                                        const std::vector<CollectedToolCall>& calls) {
  std::vector<std::string> results;
  results.reserve(calls.size());
  EventStore& store = *turn.runtime->event_store;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Checked once before each call, so a call that has begun is still announced, recorded and
    // closed after a stop.
    if (turn.cancel.is_cancelled()) {
      log::info(log::kAgentLoop, kLogCancelled, calls.size() - i);
      // Keeps one result per call, which the driver needs because it pairs results[i] with
      // calls[i].id. With five calls and a stop seen at i = 2, the first two keep their real texts
      // and three get placeholders. Those three get a result event but no ToolCall event, anchor
      // or usage row.
      for (std::size_t k = i; k < calls.size(); ++k) {
        std::string placeholder = fmt::format(kCancelledPlaceholder, calls[k].name);
        build_tool_result(turn, placeholder, calls[k].name, calls[k].id);
        results.push_back(std::move(placeholder));
      }
      return results;
    }
    const ToolCall call = as_tool_call(calls[i]);
    const std::string& name = call.function.name;

    // Sent before the risk decision, so a refused call is announced as well.
    turn.sink->emit_agent_event(AgentEvent::ToolCall{
        tool_call_content(agent_name_of(call), call.id, name, call.function.arguments)});
    json data = json::object();
    data["arguments"] = call.function.arguments;
    data["callID"] = call.id;
    data["name"] = name;
    (void)turn.gate->write(*turn.sink, [&] {
      auto appended =
          append_event(store, turn.session_id(), turn.turn_id, "tool_call", dump_json(data));
      // The row must exist before the tool runs, since close_call finishes it by call id.
      start_tool_usage(store, call.id, turn.turn_id, turn.session_id(), name);
      return appended;
    });

    // enable_capability is never classified or asked about, in any mode.
    std::string result =
        name == kEnableCapabilityTool
            ? enable_capability_tool(turn, call.function.arguments)
            : decide_and_run(turn, call);
    build_tool_result(turn, result, name, call.id);
    close_call(turn, call, result);
    // Moved last, because build_tool_result and close_call only borrow the text.
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace fw
