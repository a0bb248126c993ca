// The turn driver: one user message from its announcement to the final
// answer. It settles the model, then repeats model steps (request messages
// from the store, optional compaction, one streamed reply, the reply's tool
// calls) until the model answers without tools or a limit ends the turn, and
// closes with the fabrication guard, TurnComplete and the final store rows.
//
// Thread rules. run_turn_loop blocks the calling task for the whole turn;
// it is called by run_agent_turn's turn task and by a delegated employee's
// runner. It holds at most one runtime table lock at a time (plan_states at
// the start), plus the registry walk of each step (registry, entry, tool
// list, in that order); no lock is held across a model request, a tool step
// or a store call. The caller must keep the runtime, sink and executor alive
// for the turn (shared_ptrs: an abandoned turn may run on); it must not run
// two turns of one session at once. The session's stored messages are read
// once, when the turn starts and before it writes; the messages the turn
// makes are appended, whether or not the store took them. A session with
// no row (begun while the store could not write) gets it at the start.
// Store writes never stop the turn; the first that fails sends one
// recoverable Error (RunGate::write).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/runtime.h"
#include "agent_loop/turn_context.h"

namespace fw {

inline constexpr std::string_view kPlanFirstNotice =
    "\n📋 这个任务比较复杂，我先出方案给你过目，你批准后再动手。\n";
// The last retry's model of a forced model on the hosted service. A turn
// whose request carries its own endpoint (a custom provider, the local
// server) retries on its own model: that server has no other.
inline constexpr std::string_view kForcedModelFallback = "deepseek-v4-flash";

// How a turn that did not fail ended: on its own, or stopped through its
// token (its usage row then says "cancelled").
enum class TurnEnd { Finished, Stopped };

// Runs one turn, which takes its record over. A TurnEnd after a normal end
// (an answer, cancellation, the step maximum, the run-time limit, the budget
// cap); otherwise the error text of routing, request building, the model
// stream or the tool step, with no TurnComplete and no "turn_complete" event
// (the usage row is finished with status "error"). A stream that fails
// because the turn's token was cancelled ends as a stopped turn instead:
// Error "用户已停止", then the normal end.
std::expected<TurnEnd, std::string> run_turn_loop(TurnContext turn);

}  // namespace fw
