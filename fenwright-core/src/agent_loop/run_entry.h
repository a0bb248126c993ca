// Where a turn enters the engine: the desktop's run command calls
// run_agent_turn, which runs run_turn_loop (turn_driver.h) on a task of its
// own; everything else in agent_loop/ is a step of that loop (the stream
// step, compaction, the tool batch and its calls) or the state it shares
// (runtime.h, turn_context.h). A delegated employee's turn enters through
// delegate_task (subagent/subagent.h) instead.
//
// This is the run entry of the desktop: the conversation of an agent and
// working folder, and the bookkeeping around one turn (busy refusal, the
// run's token, the outer force-idle limit, clean-up and the final error
// report).
//
// Thread rules. Every call blocks the calling task. session_for_agent and
// new_session_for_agent hold agent_sessions' lock across the store call that
// creates the session, so two first calls for one key create one session.
// run_agent_turn runs the turn on a task of its own and waits for it up to
// the tier's force-idle limit; past it the turn is abandoned: its gate is
// closed (no event and no store write of it gets out any more, so the
// session is free for the next message), its token cancelled, and it may run
// on alone (it owns shared handles on everything it touches). The busy check
// and the marking share one hold of running_sessions' lock; the clean-up
// takes cancel_tokens' lock, then running_sessions' lock.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/runtime.h"
#include "agent_loop/turn_request.h"
#include "llm_client/chat.h"
#include "tools/executor.h"

namespace fw {

inline constexpr std::string_view kBusyError = "上一条消息还在处理中，请稍候或先停止当前任务";
inline constexpr std::string_view kForceIdleLog =
    "[agent] forceIdle 兜底触发：turn_loop 超 {}s 仍未退出，强制清理 session {}";
inline constexpr std::string_view kForceIdleNotice = "任务超时未响应，已强制停止";
inline constexpr std::string_view kForceIdleError = "forceIdle: turn 超时未退出，已强制停止";
inline constexpr std::string_view kTurnCrashed = "turn_loop 异常退出";

// "{agent_id}@{work_dir}", with "default" when there is no working folder.
std::string agent_key(std::string_view agent_id, std::optional<std::string_view> work_dir);

// The session of an agent and working folder for the life of the runtime;
// the first call creates it in the store. When the store refuses, a fresh id
// is returned that is neither remembered nor stored.
std::string session_for_agent(AgentRuntime& runtime, std::string_view agent_id,
                              std::optional<std::string_view> work_dir);

// A new session of an agent and working folder, made in the store and
// remembered for its key in place of the one before (the desktop's next
// conversation once its current one was cleared). When the store refuses, a
// fresh id that is neither remembered nor stored, as above; the lock is held
// the same way.
std::string new_session_for_agent(AgentRuntime& runtime, std::string_view agent_id,
                                  std::optional<std::string_view> work_dir);

struct AgentRun {
  std::shared_ptr<AgentRuntime> runtime;
  TurnRequest request;
  std::shared_ptr<EventSink> sink;
  std::vector<ToolDefinition> tools;
  std::shared_ptr<ToolExecutor> executor;
};

// Runs one turn of the request's session. Refuses (Error event, the same
// text returned) while another turn of the session runs. A turn error or a
// force-idle is reported as a non-recoverable Error and an "error" event and
// returned; the session's open permission asks are answered "reject".
std::expected<void, std::string> run_agent_turn(AgentRun run);

// Stops every turn running on the runtime as a stop does (its token is
// cancelled, so it ends at its next wait with its usage rows finished, the
// turn's "cancelled") and waits up to `wait` for their runs to end. A run
// that registers meanwhile is stopped too. True when none runs any more.
// Blocks the caller; takes cancel_tokens' lock and running_sessions' lock one
// after the other, never together.
bool stop_running_turns(AgentRuntime& runtime, Millis wait);

}  // namespace fw
