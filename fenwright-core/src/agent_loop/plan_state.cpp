/*
 * Moves one session's plan state from turn to turn: begin_plan_turn clears both approval flags and
 * settles the phase, then the first take_plan_approval turns an armed approval into turn_approved,
 * which lasts until the next begin_plan_turn.
 */
#include "agent_loop/plan_state.h"

namespace fw {

PlanState& plan_state_entry(PlanStateTable& table, std::string_view session_id) {
  auto it = table.find(session_id);
  if (it == table.end()) it = table.emplace(std::string(session_id), PlanState{}).first;
  return it->second;
}

void reset_plan_state(PlanState& state, bool keep_draft) {
  bool had_text = state.plan_text.has_value();
  state.plan_text.reset();
  if (state.phase == PlanPhase::Starting) {
    state.phase = PlanPhase::None;
  } else if (state.phase == PlanPhase::Planning) {
    state.phase = !had_text && keep_draft ? PlanPhase::KeptDraft : PlanPhase::None;
  }
}

bool begin_plan_turn(PlanState& state, bool plan_mode, bool input_approves) {
  // Without this an approval given once would let every later turn of the
  // session (plan or ask) run its tool calls unasked.
  state.approval_armed = false;
  state.turn_approved = false;
  if (!plan_mode) {
    // Relies on the enum's order, which puts Planning and KeptDraft last. A KeptDraft state loses
    // only its plan text here, since reset_plan_state changes no phase but Starting and Planning.
    if (state.phase >= PlanPhase::Planning) reset_plan_state(state, false);
    return false;
  }
  if (state.phase == PlanPhase::None) state.phase = PlanPhase::Starting;
  if (state.phase == PlanPhase::Starting) {
    state.plan_entered = true;
    state.phase = PlanPhase::Planning;
  } else if (state.phase == PlanPhase::KeptDraft) {
    state.phase = PlanPhase::Planning;
  }
  if (input_approves) state.approval_armed = true;
  return input_approves;
}

bool take_plan_approval(PlanState& state) {
  if (state.approval_armed) {
    state.approval_armed = false;
    state.turn_approved = true;
  }
  // Later calls of the turn find the armed flag spent and still get true.
  return state.turn_approved;
}

}  // namespace fw
