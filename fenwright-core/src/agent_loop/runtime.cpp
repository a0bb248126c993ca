/*
 * Builds the shared runtime record and works its table of waiting permission asks. An ask enters
 * under its request id and leaves either alone, by that id, or with the rest of its session when
 * one answer goes to them all. The table helpers take no lock themselves;
 * answer_session_permissions holds it once around its whole sweep.
 */
#include "agent_loop/runtime.h"

#include <utility>

#include "event_store/event_store.h"
#include "mcp_bridge/mcp_bridge.h"

namespace fw {

Millis limit_for_tier(const std::array<Millis, 4>& limits, Tier tier) {
  const auto i = static_cast<std::size_t>(tier);
  // With four limits, a tier of 7 reads index 4 - 1 = 3, so the index cannot leave the array.
  return limits[i < limits.size() ? i : limits.size() - 1];
}

std::shared_ptr<AgentRuntime> new_agent_runtime(std::shared_ptr<EventStore> store,
                                                EngineSettings settings) {
  return new_subagent_runtime(LlmSettings{}, std::move(store), std::make_shared<McpRegistry>(),
                              std::move(settings));
}

std::shared_ptr<AgentRuntime> new_subagent_runtime(LlmSettings llm,
                                                   std::shared_ptr<EventStore> store,
                                                   std::shared_ptr<McpRegistry> registry,
                                                   EngineSettings settings) {
  auto rt = std::make_shared<AgentRuntime>();
  rt->llm = std::move(llm);
  rt->event_store = std::move(store);
  rt->mcp_registry = std::move(registry);
  rt->settings = std::move(settings);
  return rt;
}

std::optional<PendingPermission> insert_pending_permission(PendingPermissionTable& table,
                                                           std::string request_id,
                                                           PendingPermission entry) {
  std::optional<PendingPermission> displaced;
  auto it = table.find(request_id);
  if (it != table.end()) {
    // Moving the old entry out first keeps its reply sender alive in the result; plain assignment
    // would destroy it here, under the table's lock.
    displaced = std::move(it->second);
    it->second = std::move(entry);
  } else {
    table.emplace(std::move(request_id), std::move(entry));
  }
  return displaced;
}

std::optional<PendingPermission> remove_pending_permission(PendingPermissionTable& table,
                                                           std::string_view request_id) {
  auto it = table.find(request_id);
  if (it == table.end()) return std::nullopt;
  // The entry must be moved out before erase, which destroys it and invalidates the iterator.
  std::optional<PendingPermission> out = std::move(it->second);
  table.erase(it);
  return out;
}

std::vector<std::string> pending_permission_ids(const PendingPermissionTable& table,
                                                std::string_view session_id) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : table) {
    if (entry.session_id == session_id) ids.push_back(id);
  }
  return ids;
}

void answer_session_permissions(AgentRuntime& runtime, std::string_view session_id,
                                std::string_view answer) {
  runtime.pending_permissions.with([&](PendingPermissionTable& table) {
    // The loop walks a separate list of ids, because erasing from the map while iterating over it
    // would invalidate the iterator.
    for (const auto& id : pending_permission_ids(table, session_id)) {
      if (auto entry = remove_pending_permission(table, id)) {
        entry->reply.send(std::string(answer));  // a gone receiver is fine
      }
    }
  });
}

void GatedEventSink::emit_agent_event(AgentEvent event) {
  // The event is moved only when the gate runs the callback; once the gate is closed, the event is
  // dropped.
  gate_->pass([&] { inner_->emit_agent_event(std::move(event)); });
}

}  // namespace fw
