// Each session's plan-mode state: its phase, its draft and the approval
// flags, kept in the runtime's plan_states table (entries are made on first
// use and never removed). The turn driver moves a session's state at the
// start of a turn, the tool batch consumes an approval per call. The
// functions are pure; the caller runs them under the table's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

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
