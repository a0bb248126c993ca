// Streaming one model reply of a turn: the request with its retries and the
// fallback model, the server-sent-event reading with its deadlines, the reply
// guards and the usage accounting, all collected into the turn's TurnTracker.
// Runs on the turn's task; the sink and the store are called synchronously.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/turn_context.h"
#include "base/wait.h"
#include "llm_client/request.h"
#include "routing/routing.h"

namespace fw {

struct CollectedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The turn's running record. text, reasoning, tool_calls and saw_tool_call
// belong to the current step (reset_turn_tracker empties them); the rest is
// kept for the whole turn.
struct TurnTracker {
  std::string text;
  std::string reasoning;
  std::vector<CollectedToolCall> tool_calls;  // by the stream's index
  bool saw_tool_call = false;
  std::uint64_t model_request_count = 0;  // every attempt of every step
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost_yuan = 0.0;
  double credits_charged = 0.0;
  std::optional<double> credits_balance;
  std::optional<std::string> credits_tier;
  // Kept by the turn driver.
  std::uint64_t tool_calls_run = 0;  // tool results recorded
  std::uint64_t tool_errors = 0;     // results that count as failures
  std::uint32_t failed_steps = 0;    // consecutive failed model steps
};

void reset_turn_tracker(TurnTracker& tracker);

struct StreamSettings {
  Millis first_chunk_timeout{60'000};  // from the response to the first chunk
  Millis chunk_gap_timeout{30'000};    // between chunks
  Millis retry_pause{500};             // doubled per attempt: 500, 1000, 2000
  ChatRequestSettings request;         // the 300 s whole-exchange limit
};

// Tool-call deltas naming this index or more are ignored (no real reply has
// that many calls; a hostile index must not allocate without bound).
inline constexpr std::uint64_t kMaxToolCallIndex = 128;

inline constexpr std::string_view kUserStopped = "用户已停止";
inline constexpr std::string_view kFirstChunkTimeout = "模型 60s 无响应（首字超时）";
inline constexpr std::string_view kChunkGapTimeout = "SSE 流 30s 无新数据（断流检测）";

// One model step: up to four attempts (the last on route.fallback), each with
// its own model-usage row. The row id is "{turn_id}#{n}" with n the turn's
// running request number, and each row holds the tokens of its own request.
// `request` is the step's and is never changed (the fallback attempt sends a
// copy); of `route` only the fallback model is used; what streams in is
// collected into `tracker`. The endpoint, key, token, the tier (the price of
// the cost estimates) and the deadlines (settings().stream) are the turn's,
// and every store write of the step passes its gate. Gives success when a
// reply streamed to its end, else the last failure text.
std::expected<void, std::string> stream_model_reply(const TurnContext& turn,
                                                    const ChatRequest& request,
                                                    const RouteDecision& route,
                                                    TurnTracker& tracker);

}  // namespace fw
