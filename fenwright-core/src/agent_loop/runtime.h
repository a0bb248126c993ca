// The agent engine's long-lived record: the provider settings, the shared
// store and capability registry, the run tables that let several turns,
// permission asks and plan states coexist, and every time limit of the
// engine (the defaults are the fixed values; tests shorten them).
//
// Thread rules. The runtime is shared (std::shared_ptr) by every task that
// works for it, so a task that was abandoned and runs on a little longer
// still finds it alive. Each table has its own lock (base/locked.h), held
// only for one table operation; the exceptions are the run clean-up, which
// takes cancel_tokens' lock and then running_sessions' (never the other
// order), and session_for_agent and new_session_for_agent, which hold
// agent_sessions' lock across the store call that creates a session. `llm`
// and `settings` are written only before the runtime is shared and
// read-only afterwards.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/plan_state.h"
#include "agent_loop/run_gate.h"
#include "agent_loop/stream.h"
#include "base/cancel.h"
#include "base/locked.h"
#include "base/oneshot.h"
#include "base/wait.h"
#include "llm_client/request.h"
#include "routing/routing.h"
#include "tools/executor.h"

namespace fw {

class EventStore;
class McpRegistry;

// The OpenAI-style provider: base URL, key (empty: none), model id. A turn
// reads only base_url, as its endpoint when its request names none.
struct LlmSettings {
  std::string base_url;
  std::string api_key;
  std::string model;
};

// An independent copy: the copy constructor, so a field added to the record
// is copied too.
inline LlmSettings clone_llm_settings(const LlmSettings& settings) {
  return settings;
}

// A permission ask waiting for its answer. "once" and "always" consent, any
// other text refuses; the run clean-up sends "reject".
struct PendingPermission {
  std::string session_id;
  OneShotSender<std::string> reply;
};

// Request id (the ask's own UUID) -> the waiting ask.
using PendingPermissionTable = std::map<std::string, PendingPermission, std::less<>>;

// Agent key ("{agent_id}@{work_dir or default}") -> session id.
using AgentSessionTable = std::map<std::string, std::string, std::less<>>;

// Every limit and pause of the engine, with the fixed defaults.
struct EngineSettings {
  // Turn driver and its guards.
  std::uint32_t max_steps = 50;
  // Run-time limit of a turn by tier 0..3 (checked between steps).
  std::array<Millis, 4> run_time_limits{Millis{600'000}, Millis{1'800'000}, Millis{3'600'000},
                                        Millis{14'400'000}};
  // Outer force-idle limit of run_agent_turn by tier 0..3.
  std::array<Millis, 4> force_idle_limits{Millis{660'000}, Millis{1'860'000}, Millis{3'660'000},
                                          Millis{14'460'000}};
  StreamSettings stream;                 // the reply streamer's deadlines and retry pauses
  ModelAvailability model_availability;  // what the router may choose

  // Context compaction.
  std::uint64_t context_window = 1'000'000;
  double compaction_ratio = 0.12;
  ChatRequestSettings summary_request;  // the summary request's whole-exchange limit

  // Tool steps: permission asks, one tool call, the browser retry, delegation.
  Millis permission_timeout{120'000};
  Millis tool_call_timeout{180'000};
  Millis browser_retry_pause{1'000};
  Millis browser_retry_budget{15'000};  // sum of the pauses before giving up
  Millis browser_retry_call_timeout{5'000};
  Millis subagent_timeout{240'000};
  BuiltinToolsSettings subagent_tools;  // the executor a delegated employee gets
  // For a host that offers no way to answer a permission ask (the desktop):
  // each ask is taken back as soon as it is registered, and its call gets at
  // once the text that it was skipped because this run cannot ask
  // (kPermissionCannotAsk, not the user's refusal) instead of waiting out
  // permission_timeout. Employees inherit it.
  bool cannot_ask = false;
};

// The entry of a per-tier limit table (tiers past it take its last entry).
Millis limit_for_tier(const std::array<Millis, 4>& limits, Tier tier);

struct AgentRuntime {
  LlmSettings llm;
  std::shared_ptr<EventStore> event_store;
  std::shared_ptr<McpRegistry> mcp_registry;
  // Session id -> the token of the turn running in it.
  Locked<std::map<std::string, CancelToken, std::less<>>> cancel_tokens;
  // Sessions with a turn in progress; runs_ended is notified (under
  // running_sessions' lock) whenever a run leaves the set.
  Locked<std::set<std::string, std::less<>>> running_sessions;
  std::condition_variable_any runs_ended;
  Locked<PendingPermissionTable> pending_permissions;
  Locked<AgentSessionTable> agent_sessions;
  Locked<PlanStateTable> plan_states;
  EngineSettings settings;
};

// The desktop's runtime: empty llm texts, a new empty registry, empty tables.
std::shared_ptr<AgentRuntime> new_agent_runtime(std::shared_ptr<EventStore> store,
                                                EngineSettings settings = {});

// A delegated employee's runtime: its own llm copy, the parent's store and
// registry shared, every table new and empty.
std::shared_ptr<AgentRuntime> new_subagent_runtime(LlmSettings llm,
                                                   std::shared_ptr<EventStore> store,
                                                   std::shared_ptr<McpRegistry> registry,
                                                   EngineSettings settings);

// Pending-ask table operations; call with pending_permissions' lock held.
// Insert gives back the entry it displaced (the caller drops it).
std::optional<PendingPermission> insert_pending_permission(PendingPermissionTable& table,
                                                           std::string request_id,
                                                           PendingPermission entry);
std::optional<PendingPermission> remove_pending_permission(PendingPermissionTable& table,
                                                           std::string_view request_id);
// Request ids of the asks raised by a session.
std::vector<std::string> pending_permission_ids(const PendingPermissionTable& table,
                                                std::string_view session_id);

// Answers every ask of the session with `answer` and removes it, under the
// table's lock (a reply nobody waits for any more is dropped). The run
// clean-up uses "reject".
void answer_session_permissions(AgentRuntime& runtime, std::string_view session_id,
                                std::string_view answer);

// A sink that forwards to another while its gate is open: the sink of an
// abandoned run. close() closes the gate (and with it the run's store
// writes, which pass the same gate: the caller hands in the run's own).
// Thread-safe.
class GatedEventSink final : public EventSink {
 public:
  GatedEventSink(std::shared_ptr<EventSink> inner, std::shared_ptr<RunGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  void emit_agent_event(AgentEvent event) override;
  void close() { gate_->close(); }
  bool is_closed() const { return gate_->is_closed(); }
  const std::shared_ptr<RunGate>& gate() const { return gate_; }

 private:
  const std::shared_ptr<EventSink> inner_;
  const std::shared_ptr<RunGate> gate_;
};

}  // namespace fw
