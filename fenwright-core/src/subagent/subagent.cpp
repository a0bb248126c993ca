#include "subagent/subagent.h"

#include <fmt/format.h>

#include "agent_loop/task_args.h"
#include "agent_loop/text_checks.h"
#include "agent_loop/turn_driver.h"
#include "base/limit.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
#include "mcp_bridge/mcp_bridge.h"
#include "prompt/employee.h"
#include "tools/definitions.h"
#include "tools/executor.h"

namespace fw {

namespace {

constexpr std::string_view kLogDelegating = "[subagent] 委派子 agent: slug={} name={} parent={}";
constexpr std::string_view kLogFailed = "[subagent] 子 agent 执行失败: {}";
constexpr std::string_view kLogTimedOut = "[subagent] 子 agent {} 执行超时（{}s），已中止";
constexpr std::string_view kLogRollupFailed = "[agent] 子 agent token 归集失败: {}";
// The run ended without a result (it threw).
constexpr std::string_view kRunLost = "子 agent 异常中断";
// The parent run was abandoned before the child session could be made.
constexpr std::string_view kRunAbandoned = "父任务已中止";

std::string title_of(std::string_view role_id) {
  auto title = role_title(role_id);
  return std::string(title ? *title : kFallbackEmployeeTitle);
}

// The last assistant message decides: its content, or none.
std::optional<std::string> last_assistant_content(const std::vector<StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant") return it->content;
  }
  return std::nullopt;
}

using RunResult = std::expected<void, std::string>;

}  // namespace

std::vector<ToolDefinition> subagent_tool_definitions(const std::vector<ToolDefinition>& tools) {
  std::vector<ToolDefinition> out;
  for (const auto& t : tools) {
    if (t.function.name != kEnableCapabilityTool) out.push_back(t);
  }
  return out;
}

TurnRequest subagent_request(const TurnRequest& parent, std::string_view child_session_id,
                             std::string_view description, std::string_view role_id,
                             std::string_view title) {
  TurnRequest r;
  r.session_id = std::string(child_session_id);
  r.input = std::string(description);
  r.agent_id = std::string(role_id);
  r.system_prompt = build_employee_prompt(role_id, title);
  r.tier = Tier::Standard;  // its own 1800 s limit never comes before the delegation's
  r.mode = "auto";
  r.work_dir = parent.work_dir;
  r.api_key = parent.api_key;
  r.model = parent.model;
  // The key and model belong to the parent's endpoint: without it a custom
  // provider's key would go to the runtime's hosted service.
  r.base_url = parent.base_url;
  return r;
}

std::expected<void, std::string> run_subagent(TurnContext employee) {
  auto ended = run_turn_loop(std::move(employee));
  if (!ended) return std::unexpected(std::move(ended.error()));
  // A stopped employee has not answered: the parent hears of the stop.
  if (*ended == TurnEnd::Stopped) return std::unexpected(std::string(kUserStopped));
  return {};
}

std::string delegate_task(const TurnContext& turn, const ToolCall& call) {
  AgentRuntime& rt = *turn.runtime;
  const std::string label = title_of(arg_subagent_type(call.function.arguments));

  auto args = read_task_args(call.function.arguments);
  if (!args) {
    return fmt::format(kSubagentFailed, fmt::format(kTaskArgsFailed, args.error()));
  }
  const std::string title = title_of(args->subagent_type);

  const std::string child_id = new_uuid_v4();
  const std::optional<std::string_view> work_dir =
      turn.request.work_dir ? std::optional<std::string_view>(*turn.request.work_dir)
                            : std::nullopt;
  auto made = turn.gate->write(*turn.sink, [&] {
    return create_session(*rt.event_store, child_id, turn.session_id(), args->subagent_type,
                          work_dir);
  });
  if (!made) return fmt::format(kSubagentFailed, kRunAbandoned);
  if (!*made) return fmt::format(kSubagentFailed, made->error());
  log::info(log::kSubagent, kLogDelegating, args->subagent_type, title, turn.session_id());

  // Everything the run touches is its own or shared, so the run may go on
  // for a while after the deadline abandoned it. Its gate, a child of the
  // parent run's, is closed at that moment (or with the parent's): nothing
  // of it reaches the page or the store afterwards.
  const std::shared_ptr<RunGate> child_gate = turn.gate->child();
  const CancelToken child_cancel = turn.cancel.child();
  TurnContext employee{.runtime = new_subagent_runtime(clone_llm_settings(rt.llm), rt.event_store,
                                                       rt.mcp_registry, rt.settings),
                       .request = subagent_request(turn.request, child_id, args->description,
                                                   args->subagent_type, title),
                       .turn_id = new_uuid_v4(),
                       .tools = subagent_tool_definitions(turn.tools),
                       .sink = std::make_shared<GatedEventSink>(turn.sink, child_gate),
                       .executor = std::make_shared<BuiltinTools>(rt.settings.subagent_tools),
                       .cancel = child_cancel,
                       .gate = child_gate};
  const Millis limit = rt.settings.subagent_timeout;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // The work's own token is not the employee's: the employee's is cancelled
  // only after its gate has closed. A run that throws is reported as Gone.
  auto got =
      run_with_limit<RunResult>("subagent", limit, CancelToken::none(),
                                [employee = std::move(employee)](const CancelToken&) mutable {
                                  return run_subagent(std::move(employee));
                                });
  std::string result;
  if (got.outcome == WaitOutcome::Ready && *got.value) {
    auto messages = load_messages(*rt.event_store, child_id);
    if (!messages) return fmt::format(kSubagentFailed, messages.error());
    auto answer = last_assistant_content(*messages);
    result = fmt::format(kSubagentReply, title, answer ? *answer : std::string(kSubagentNoAnswer));
  } else if (got.outcome == WaitOutcome::Ready || got.outcome == WaitOutcome::Gone) {
    const std::string error = got.value ? got.value->error() : std::string(kRunLost);
    log::warn(log::kSubagent, kLogFailed, error);
    result = fmt::format(kSubagentTurnFailed, title, error);
  } else {
    // Gate first: the cancelled run must not get its stop notice out.
    child_gate->close();
    child_cancel.cancel();
    log::warn(log::kSubagent, kLogTimedOut, title, seconds);
    auto messages = load_messages(*rt.event_store, child_id);
    std::optional<std::string> partial;
    if (messages) partial = last_assistant_content(*messages);
    if (partial && !utf8::trim(*partial).empty()) {
      result = fmt::format(kSubagentTimedOutPartial, title, seconds, *partial);
    } else {
      result = fmt::format(kSubagentTimedOutEmpty, title, seconds);
    }
  }

  auto rolled = turn.gate->write(*turn.sink, [&] {
    return rollup_subagent_tokens(*rt.event_store, child_id, turn.session_id(), turn.turn_id,
                                  label);
  });
  if (rolled && !*rolled) log::warn(log::kAgentLoop, kLogRollupFailed, rolled->error());
  return result;
}

}  // namespace fw
