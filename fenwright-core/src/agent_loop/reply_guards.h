// Guards that cut a runaway reply, and the token, cost and credit accounting
// of the stream step. Called from stream_model_reply on the turn's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_loop/events.h"
#include "agent_loop/stream.h"

namespace fw {

// Per-attempt state: the character counts of tracker.text and
// tracker.reasoning, kept as pieces arrive so no guard recounts the whole
// text, and the counts at the last loop tests.
struct ReplyGuardState {
  std::size_t reasoning_chars = 0;
  std::size_t text_chars = 0;
  std::size_t reasoning_mark = 0;
  std::size_t text_mark = 0;

  // Counts the tracker's texts afresh (at the start of a call, after a reset).
  void recount(const TurnTracker& tracker);
};

// Appends a piece and keeps the count.
void append_reasoning(TurnTracker& tracker, ReplyGuardState& state, std::string_view piece);
void append_text(TurnTracker& tracker, ReplyGuardState& state, std::string_view piece);

// After a reasoning piece: the loop test every 800 characters, then the 6000
// character cap while nothing else was produced. An error ends the attempt.
std::expected<void, std::string> check_reasoning_guards(TurnTracker& tracker,
                                                        ReplyGuardState& state, EventSink& sink);

// After an answer piece: the loop test every 150 characters; on a hit the
// repeating tail (300 characters) is cut off the tracker's text.
std::expected<void, std::string> check_text_guard(TurnTracker& tracker, ReplyGuardState& state,
                                                  EventSink& sink);

// Yuan per 50,000 tokens: tier 0 0.1, tier 2 0.5, any other 0.2.
double price_per_segment(Tier tier);

// A usage chunk: running sums, this chunk's cost, and a BudgetProgress event.
void account_usage(TurnTracker& tracker, std::uint64_t prompt_tokens,
                   std::uint64_t completion_tokens, std::uint64_t reasoning_tokens, Tier tier,
                   EventSink& sink);

// A billing chunk: credits add up; balance and tier are the latest.
void account_billing(TurnTracker& tracker, std::string_view tier, double credits_charged,
                     double balance);

inline constexpr std::size_t kReasoningLoopStep = 800;
inline constexpr std::size_t kReasoningCap = 6000;
inline constexpr std::size_t kTextLoopStep = 150;
inline constexpr std::size_t kTextLoopCut = 300;
inline constexpr std::uint64_t kTokensPerSegment = 50'000;

}  // namespace fw
