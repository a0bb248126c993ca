// Small helpers of the turn driver: signatures of a reply's tool calls for the
// repeated-call detector and the texts that replace blocked calls, the stored
// form of tool calls, the evidence for the fabrication guard, the split of a
// message list for compaction, and each session's plan-mode state. All pure
// except the PlanState functions, which the caller runs under the plan-state
// table's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/stream.h"
#include "base/json.h"
#include "event_store/event_store.h"
#include "llm_client/chat.h"

namespace fw {

// The arguments as compact JSON with sorted keys (a repeated key keeps its
// later value), or the text trimmed of white space when it is not JSON.
std::string canonical_arguments_text(std::string_view arguments);

// "{name}|{canonical arguments}" per call, in order; the call id is left out.
std::vector<std::string> tool_call_signatures(const std::vector<CollectedToolCall>& calls);

// The result text of each call that the repeat detector blocked.
std::vector<std::string> blocked_call_messages(const std::vector<CollectedToolCall>& calls,
                                               std::uint32_t count);

// {"function": {"arguments", "name"}, "id", "type": "function"} per call; the
// arguments stay the model's raw text.
std::vector<json> tool_calls_to_json(const std::vector<CollectedToolCall>& calls);
// The stored `tool_calls` text of an assistant message: the compact array.
std::string tool_calls_json_text(const std::vector<CollectedToolCall>& calls);

// Contents of the messages whose role is exactly "tool", in order.
std::vector<std::string> tool_message_contents(const std::vector<StoredMessage>& messages);

struct SplitMessages {
  std::vector<const ChatMessage*> system;
  std::vector<const ChatMessage*> others;
};
// References into `messages`, which must outlive the result.
SplitMessages split_system_messages(const std::vector<ChatMessage>& messages);

// A session's plan-mode phase (one byte).
enum class PlanPhase : std::uint8_t {
  None = 0,       // not in plan mode
  Starting = 1,   // only for a moment while a plan turn starts
  Planning = 2,   // plan mode: tool calls wait for the user's approval
  KeptDraft = 3,  // left plan mode keeping a draft; the next plan turn resumes it
};

struct PlanState {
  std::optional<std::string> plan_text;
  bool plan_entered = false;
  bool approval_armed = false;  // the next tool call consumes it
  bool turn_approved = false;   // tool calls run as in "auto"
  PlanPhase phase = PlanPhase::None;
};

// Session id → state; entries are inserted on first use and never removed.
using PlanStateTable = std::map<std::string, PlanState, std::less<>>;

PlanState& plan_state_entry(PlanStateTable& table, std::string_view session_id);

// Drops the plan text and leaves plan mode (Planning becomes KeptDraft only
// with keep_draft and no plan text). The flags are not touched.
void reset_plan_state(PlanState& state, bool keep_draft);

// Turn start. An approval covers only the turn that gives it, so both
// approval flags are cleared first, whatever the mode. A plan-mode turn then
// enters phase 2 and arms the approval when its input approves the plan;
// another mode leaves plan mode. True when this turn armed the approval.
bool begin_plan_turn(PlanState& state, bool plan_mode, bool input_approves);

// One tool call: consumes an armed approval. True when the call runs as in
// "auto" mode.
bool take_plan_approval(PlanState& state);

}  // namespace fw
