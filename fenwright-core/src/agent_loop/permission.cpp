#include "agent_loop/permission.h"

#include <mutex>
#include <utility>

#include "agent_loop/events.h"
#include "agent_loop/runtime.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "base/uuid.h"
#include "event_store/event_store.h"

namespace fw {

bool is_consent(std::string_view answer) {
  return answer == "once" || answer == "always";
}

namespace {

PermissionAnswer judge(std::string_view answer) {
  if (is_consent(answer)) return {PermissionOutcome::Allowed, {}};
  return {PermissionOutcome::Refused, std::string(kPermissionRefused)};
}

std::optional<PendingPermission> take_entry(AgentRuntime& runtime, std::string_view request_id) {
  return runtime.pending_permissions.with(
      [&](PendingPermissionTable& table) { return remove_pending_permission(table, request_id); });
}

}  // namespace

PermissionAnswer ask_permission(const TurnContext& turn, const ToolCall& call) {
  AgentRuntime& rt = *turn.runtime;
  EventSink& sink = *turn.sink;
  const std::string request_id = new_uuid_v4();
  const auto& name = call.function.name;
  const auto& arguments = call.function.arguments;

  sink.emit_agent_event(
      AgentEvent::PermissionAsk{permission_ask_content(request_id, name, arguments, call.id)});
  if (rt.event_store) {
    json data = json::object();
    data["requestId"] = request_id;
    data["tool"] = name;
    (void)turn.gate->write(sink, [&] {
      return append_event(*rt.event_store, turn.session_id(), turn.turn_id, "permission_ask",
                          dump_json(data));
    });
  }

  auto [tx, rx] = make_oneshot<std::string>();
  rt.pending_permissions.with([&](PendingPermissionTable& table) {
    // A displaced entry is dropped here, which its waiter sees as a time-out.
    auto displaced = insert_pending_permission(table, request_id,
                                               PendingPermission{turn.session_id(), std::move(tx)});
  });
  if (rt.settings.cannot_ask) {
    // Nobody here can answer: the ask is taken back at once, the way an
    // answerer takes it, so an answer that came first (the run's end) still
    // counts and is waited for below.
    if (take_entry(rt, request_id)) {
      return {PermissionOutcome::Unaskable, std::string(kPermissionCannotAsk)};
    }
  }

  auto got = rx.recv(deadline_in(rt.settings.permission_timeout), turn.cancel);
  switch (got.outcome) {
    case WaitOutcome::Ready:
      return judge(*got.value);
    case WaitOutcome::Cancelled: {
      // The turn is over: its ask is answered "reject". An answerer that
      // removed the entry first has already sent; its answer counts.
      if (!take_entry(rt, request_id)) {
        auto late = rx.recv(clock::mono_now(), CancelToken::none());
        if (late.outcome == WaitOutcome::Ready) return judge(*late.value);
      }
      return judge(kPermissionReject);
    }
    case WaitOutcome::TimedOut:
    case WaitOutcome::Gone:
      break;
  }
  (void)take_entry(rt, request_id);
  return {PermissionOutcome::TimedOut, std::string(kPermissionTimedOut)};
}

bool answer_permission(AgentRuntime& runtime, std::string_view request_id, std::string answer) {
  return runtime.pending_permissions.with([&](PendingPermissionTable& table) {
    auto entry = remove_pending_permission(table, request_id);
    if (!entry) return false;
    entry->reply.send(std::move(answer));  // a waiter that is gone loses it
    return true;
  });
}

}  // namespace fw
