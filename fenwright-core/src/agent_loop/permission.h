// Permission asks: a tool call that needs consent announces a PermissionAsk,
// registers itself in the runtime's pending_permissions table under a fresh
// request id and waits for an answer text. Whoever holds the runtime answers
// by removing the entry and sending through its reply (answer_permission).
//
// Thread rules: ask_permission blocks the turn's task without holding any
// lock; pending_permissions.lock is held only for one insert or removal.
// Answers may come from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent_loop/run_gate.h"
#include "base/cancel.h"
#include "base/wait.h"
#include "llm_client/chat.h"

namespace fw {

struct AgentRuntime;
class EventSink;

inline constexpr std::string_view kPermissionRefused = "用户拒绝了此操作";
inline constexpr std::string_view kPermissionTimedOut = "权限确认超时（120s），已跳过此操作";
inline constexpr std::string_view kPermissionReject = "reject";

enum class PermissionOutcome { Allowed, Refused, TimedOut };

struct PermissionAnswer {
  PermissionOutcome outcome = PermissionOutcome::Refused;
  std::string text;  // empty when allowed, else the call's result text
};

// Exactly "once" or "always" (byte for byte).
bool is_consent(std::string_view answer);

struct PermissionAsk {
  AgentRuntime& runtime;
  EventSink& sink;
  RunGate& gate;  // the "permission_ask" row passes it
  std::string_view session_id;
  std::string_view turn_id;
  const ToolCall& call;
  // The turn's token: when it is cancelled (a stop, or the abandonment of
  // the turn) the ask is answered "reject" at once and its entry removed,
  // so the table never keeps an ask of a finished turn.
  const CancelToken& cancel;
};

// Waits up to runtime.settings.permission_timeout for the answer (none at
// all with settings.reject_asks_at_once: the ask is answered "reject" as
// soon as it is registered). A dropped reply counts as a time-out. Never
// fails.
PermissionAnswer ask_permission(const PermissionAsk& ask);

// Removes the ask with this request id and sends `answer` to its waiter;
// false when no such ask is pending.
bool answer_permission(AgentRuntime& runtime, std::string_view request_id, std::string answer);

}  // namespace fw
