#include "agent_loop/run_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "agent_loop/permission.h"
#include "agent_loop/turn_driver.h"
#include "base/json.h"
#include "base/limit.h"
#include "base/log.h"
#include "base/uuid.h"
#include "event_store/event_store.h"

namespace fw {

std::string agent_key(std::string_view agent_id, std::optional<std::string_view> work_dir) {
  return fmt::format("{}@{}", agent_id, work_dir ? *work_dir : std::string_view("default"));
}

namespace {

// Makes the agent's session in the store and records it under `key` (in
// place of an entry there); on a store failure a fresh id, not recorded.
// The caller holds agent_sessions' lock.
std::string create_agent_session(AgentRuntime& runtime, AgentSessionTable& table,
                                 const std::string& key, std::string_view agent_id,
                                 std::optional<std::string_view> work_dir) {
  std::string id = new_uuid_v4();
  if (!create_session(*runtime.event_store, id, std::nullopt, agent_id, work_dir)) {
    return new_uuid_v4();
  }
  table.insert_or_assign(key, id);
  return id;
}

}  // namespace

std::string session_for_agent(AgentRuntime& runtime, std::string_view agent_id,
                              std::optional<std::string_view> work_dir) {
  const std::string key = agent_key(agent_id, work_dir);
  return runtime.agent_sessions.with([&](AgentSessionTable& table) {
    if (auto it = table.find(key); it != table.end()) return it->second;
    return create_agent_session(runtime, table, key, agent_id, work_dir);
  });
}

std::string new_session_for_agent(AgentRuntime& runtime, std::string_view agent_id,
                                  std::optional<std::string_view> work_dir) {
  const std::string key = agent_key(agent_id, work_dir);
  return runtime.agent_sessions.with([&](AgentSessionTable& table) {
    return create_agent_session(runtime, table, key, agent_id, work_dir);
  });
}

namespace {

void emit(EventSink& sink, AgentEvent e) {
  sink.emit_agent_event(std::move(e));
}

}  // namespace

std::expected<void, std::string> run_agent_turn(AgentRun run) {
  auto runtime = std::move(run.runtime);
  AgentRuntime& rt = *runtime;
  const std::string session_id = run.request.session_id;
  const std::string turn_id = new_uuid_v4();
  const CancelToken token;

  const bool busy = rt.running_sessions.with([&](auto& running) {
    if (running.insert(session_id).second) return false;
    emit(*run.sink, AgentEvent::Error{std::string(kBusyError), true});
    return true;
  });
  if (busy) return std::unexpected(std::string(kBusyError));
  rt.cancel_tokens.with([&](auto& tokens) { tokens.insert_or_assign(session_id, token); });

  // The turn owns its inputs: past the force-idle limit it is abandoned and
  // may outlive this call. One gate holds back both its events and its store
  // writes, so once it is closed the abandoned turn adds nothing to the
  // session that the next message may already be using.
  auto gate = std::make_shared<RunGate>();
  const Millis limit = limit_for_tier(rt.settings.force_idle_limits, run.request.tier);
  // The task's own work token is not the turn's: the turn's token is
  // cancelled only after its gate has closed.
  auto outcome = run_with_limit<std::expected<void, std::string>>(
      "agent-turn", limit, CancelToken::none(),
      [turn = TurnContext{.runtime = runtime,
                          .request = std::move(run.request),
                          .turn_id = turn_id,
                          .tools = std::move(run.tools),
                          .sink = std::make_shared<GatedEventSink>(run.sink, gate),
                          .executor = run.executor,
                          .cancel = token,
                          .gate = gate}](
          const CancelToken&) mutable -> std::expected<void, std::string> {
        auto ended = run_turn_loop(std::move(turn));
        if (!ended) return std::unexpected(std::move(ended.error()));
        return {};
      });

  std::optional<std::string> error;
  switch (outcome.outcome) {
    case WaitOutcome::Ready:
      if (!*outcome.value) error = std::move(outcome.value->error());
      break;
    case WaitOutcome::TimedOut:
    case WaitOutcome::Cancelled: {  // not reached: nothing cancels the wait
      gate->close();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      log::error(log::kAgentLoop, kForceIdleLog, seconds, session_id);
      token.cancel();
      emit(*run.sink, AgentEvent::Error{std::string(kForceIdleNotice), true});
      error = std::string(kForceIdleError);
      break;
    }
    case WaitOutcome::Gone:
      gate->close();
      token.cancel();
      error = std::string(kTurnCrashed);
      break;
  }

  rt.cancel_tokens.with([&](auto& tokens) {
    tokens.erase(session_id);
    rt.running_sessions.with([&](auto& running) {
      running.erase(session_id);
      rt.runs_ended.notify_all();
    });
  });
  answer_session_permissions(rt, session_id, kPermissionReject);

  if (!error) return {};
  emit(*run.sink, AgentEvent::Error{*error, false});
  (void)append_event(*rt.event_store, session_id, turn_id, "error",
                     dump_json(json{{"message", *error}}));
  return std::unexpected(std::move(*error));
}

bool stop_running_turns(AgentRuntime& runtime, Millis wait) {
  // A run marks its session running a moment before its token is listed, so
  // the tokens are swept again every slice until the runs have ended.
  constexpr Millis kSweep{50};
  const auto deadline = deadline_in(wait);
  auto none_running = [](const auto& running) { return running.empty(); };
  for (;;) {
    const auto tokens = runtime.cancel_tokens.with([](const auto& table) {
      std::vector<CancelToken> out;
      for (const auto& [session, token] : table) out.push_back(token);
      return out;
    });
    for (const auto& t : tokens) t.cancel();
    if (runtime.running_sessions.with(none_running)) return true;
    const auto now = std::chrono::steady_clock::now();  // the clock of deadline_in
    if (now >= deadline) return false;
    // A run that ends meanwhile is seen: the wait looks at the set first.
    (void)runtime.running_sessions.wait(runtime.runs_ended, std::min(deadline, now + kSweep),
                                        CancelToken::none(), none_running);
  }
}

}  // namespace fw
