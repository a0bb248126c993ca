// Permission asks: a tool call that needs consent announces a PermissionAsk,
// registers itself in the runtime's pending_permissions table under a fresh
// request id and waits for an answer text. Whoever holds the runtime answers
// by removing the entry and sending through its reply (answer_permission).
//
// Thread rules: ask_permission blocks the turn's task without holding any
// lock; pending_permissions' lock is held only for one insert or removal.
// Answers may come from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent_loop/turn_context.h"
#include "base/wait.h"
#include "llm_client/chat.h"

namespace fw {

struct AgentRuntime;

inline constexpr std::string_view kPermissionRefused = "用户拒绝了此操作";
inline constexpr std::string_view kPermissionTimedOut = "权限确认超时（120s），已跳过此操作";
inline constexpr std::string_view kPermissionReject = "reject";
// The run has no way to ask (cannot_ask): the user was never asked,
// so the model must not be told they declined.
inline constexpr std::string_view kPermissionCannotAsk =
    "此操作需要用户确认，但当前窗口无法确认，已跳过";

// Unaskable: the run could not put the ask to anyone (cannot_ask).
enum class PermissionOutcome { Allowed, Refused, TimedOut, Unaskable };

struct PermissionAnswer {
  PermissionOutcome outcome = PermissionOutcome::Refused;
  std::string text;  // empty when allowed, else the call's result text
};

// Exactly "once" or "always" (byte for byte).
bool is_consent(std::string_view answer);

// Asks about `call` of the turn: announces it on the turn's sink, records
// the "permission_ask" row through its gate and waits up to
// settings().permission_timeout for the answer (none at all with
// cannot_ask: the ask is taken back as soon as it is registered and
// its outcome is Unaskable, with a text of its own; an answer that got there
// first counts). When the turn's token is cancelled (a stop, or the
// abandonment of the turn) the ask is answered "reject" at once and its
// entry removed, so the table never keeps an ask of a finished turn. A
// dropped reply counts as a time-out. Never fails.
PermissionAnswer ask_permission(const TurnContext& turn, const ToolCall& call);

// Removes the ask with this request id and sends `answer` to its waiter;
// false when no such ask is pending.
bool answer_permission(AgentRuntime& runtime, std::string_view request_id, std::string answer);

}  // namespace fw
