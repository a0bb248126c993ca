/*
 * Checks the plan bookkeeping of an agent turn as a small state machine, without a model or a
 * store. Two table tests build a state, apply one transition (the reset or the start of a turn)
 * and compare five fields with the expected result. Two more tests work on entries of a state
 * table: one follows an approval through several turns, where begin_plan_turn has to come before
 * take_plan_approval because the start of a turn decides what the take may answer. The other
 * checks that an entry keeps its address and contents while the table grows.
 */
#include "agent_loop/plan_state.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fw {
namespace {

// The defaults describe an idle state with no approval and no text, so a table row spells out just
// what differs. An argument of {} for text gives nullopt, which is not equal to an empty string in
// the comparison below.
PlanState state(PlanPhase phase, bool armed = false, bool approved = false,
                std::optional<std::string> text = std::nullopt, bool entered = false) {
  PlanState s;
  s.phase = phase;
  s.approval_armed = armed;
  s.turn_approved = approved;
  s.plan_text = std::move(text);
  s.plan_entered = entered;
  return s;
}

// EXPECT rather than ASSERT lets one failing row report every field that differs, and the streamed
// name tells which row of the table it was.
void expect_state(const PlanState& got, const PlanState& want, const std::string& name) {
  EXPECT_EQ(got.phase, want.phase) << name;
  EXPECT_EQ(got.approval_armed, want.approval_armed) << name;
  EXPECT_EQ(got.turn_approved, want.turn_approved) << name;
  EXPECT_EQ(got.plan_text, want.plan_text) << name;
  EXPECT_EQ(got.plan_entered, want.plan_entered) << name;
}

// A reset drops the plan text in each row but leaves both approval flags as they were. keep_draft
// matters when Planning has no text yet: phase2_no_text_keep ends in KeptDraft, while phase2_text,
// which has a text, goes to None despite the same flag. KeptDraft itself outlives a reset even
// with keep_draft false.
TEST(PlanState, ResetTransitions) {
  struct Case {
    std::string name;
    PlanState before;
    bool keep_draft;
    PlanState after;
  };
  for (const Case& c : {
           Case{"phase1", state(PlanPhase::Starting, true, true, "p"), false,
                state(PlanPhase::None, true, true)},
           Case{"phase2_text", state(PlanPhase::Planning, false, false, "p"), true,
                state(PlanPhase::None)},
           Case{"phase2_no_text_keep", state(PlanPhase::Planning), true,
                state(PlanPhase::KeptDraft)},
           Case{"phase2_no_text", state(PlanPhase::Planning), false, state(PlanPhase::None)},
           Case{"phase0", state(PlanPhase::None, false, true, "p"), true,
                state(PlanPhase::None, false, true)},
           Case{"phase3", state(PlanPhase::KeptDraft, false, false, "p"), false,
                state(PlanPhase::KeptDraft)},
       }) {
    PlanState s = c.before;
    reset_plan_state(s, c.keep_draft);
    expect_state(s, c.after, c.name);
  }
}

// A plan turn ends in Planning from whatever phase it started. plan_entered becomes true when
// coming from None or Starting, but phase3_plan, coming from KeptDraft, leaves it false. A turn
// outside plan mode takes Planning to None, drops the text and leaves plan_entered set. Approving
// arms something in plan mode alone: phase2_approved_ask passes approves as true and still returns
// false with both flags cleared.
TEST(PlanState, TurnStartTransitions) {
  struct Case {
    std::string name;
    PlanState before;
    bool plan_mode;
    bool approves;
    PlanState after;
    bool armed;
  };
  for (const Case& c : {
           Case{"fresh_plan", state(PlanPhase::None), true, false,
                state(PlanPhase::Planning, false, false, {}, true), false},
           Case{"fresh_plan_approving", state(PlanPhase::None), true, true,
                state(PlanPhase::Planning, true, false, {}, true), true},
           Case{"phase1_plan", state(PlanPhase::Starting), true, false,
                state(PlanPhase::Planning, false, false, {}, true), false},
           Case{"phase3_plan", state(PlanPhase::KeptDraft), true, false, state(PlanPhase::Planning),
                false},
           Case{"phase2_plan_keeps_text", state(PlanPhase::Planning, false, false, "p", true), true,
                false, state(PlanPhase::Planning, false, false, "p", true), false},
           // An earlier approval does not carry into a later plan turn.
           Case{"approved_then_plan", state(PlanPhase::Planning, false, true, {}, true), true,
                false, state(PlanPhase::Planning, false, false, {}, true), false},
           Case{"armed_then_plan", state(PlanPhase::Planning, true, false, {}, true), true, false,
                state(PlanPhase::Planning, false, false, {}, true), false},
           Case{"phase2_auto", state(PlanPhase::Planning, false, false, "p", true), false, false,
                state(PlanPhase::None, false, false, {}, true), false},
           Case{"phase2_approved_ask", state(PlanPhase::Planning, true, true, {}, true), false,
                true, state(PlanPhase::None, false, false, {}, true), false},
           Case{"phase3_auto", state(PlanPhase::KeptDraft, false, false, "p"), false, false,
                state(PlanPhase::KeptDraft), false},
           Case{"phase0_auto", state(PlanPhase::None), false, false, state(PlanPhase::None), false},
       }) {
    PlanState s = c.before;
    EXPECT_EQ(begin_plan_turn(s, c.plan_mode, c.approves), c.armed) << c.name;
    expect_state(s, c.after, c.name);
  }
}

TEST(PlanState, AnApprovalCoversOnlyItsOwnTurn) {
  PlanStateTable table;
  // The reference is held across all the turns below, so each call changes the one entry in the
  // table.
  PlanState& s = plan_state_entry(table, "s-1");
  expect_state(s, state(PlanPhase::None), "fresh");

  // Plan turn: no approval yet, tool calls are judged by the plan mode.
  begin_plan_turn(s, true, false);
  EXPECT_FALSE(take_plan_approval(s));

  // "批准" turn: the first tool call consumes the approval, later ones follow
  // it.
  EXPECT_TRUE(begin_plan_turn(s, true, true));
  EXPECT_TRUE(take_plan_approval(s));
  // Asking twice matters: a take that answered true once and then forgot it would make the second
  // tool call of an approved turn ask again.
  EXPECT_TRUE(take_plan_approval(s));

  // The next plan turn asks again.
  begin_plan_turn(s, true, false);
  EXPECT_FALSE(take_plan_approval(s));

  // An approval armed in a turn without tool calls does not leak into an ask
  // turn.
  begin_plan_turn(s, true, true);
  // This turn starts with the approval of the line above still armed, since no tool call took it.
  // Starting the turn has to clear it, or the take below would answer true.
  begin_plan_turn(s, false, false);
  EXPECT_FALSE(take_plan_approval(s));
  EXPECT_EQ(s.phase, PlanPhase::None);
}

TEST(PlanState, EntriesAreInsertedOnceAndKept) {
  PlanStateTable table;
  PlanState& a = plan_state_entry(table, "a");
  a.phase = PlanPhase::Planning;
  PlanState& b = plan_state_entry(table, std::string_view("b"));
  EXPECT_EQ(b.phase, PlanPhase::None);
  // Compared by address, after "b" was inserted: callers hold references to entries, so growth of
  // the table must not move them.
  EXPECT_EQ(&plan_state_entry(table, "a"), &a);
  EXPECT_EQ(plan_state_entry(table, "a").phase, PlanPhase::Planning);
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace fw
