// What a running turn shows the user: AgentEvent and its fourteen variants,
// the JSON texts some of them carry, TokenUsage and the EventSink interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json.h"

namespace fw {

// Token counts of one turn; total = input + output + reasoning.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total = 0;
};

struct AgentEvent {
  struct TurnStarted {
    std::string session_id;
    std::string turn_id;
    std::string input;
  };
  struct ModelRouted {
    std::string provider;
    std::string model;
    std::string reason;
  };
  struct Reasoning {
    std::string content;
  };
  struct Text {
    std::string content;
  };
  struct ToolCall {
    std::string content;  // JSON text, see tool_call_content
  };
  struct ToolResult {
    std::string content;  // JSON text, see tool_result_content
  };
  struct Citations {
    std::string content;  // JSON text
  };
  struct AnswerRevised {
    std::string content;  // plain text
  };
  struct PermissionAsk {
    std::string content;  // JSON text, see permission_ask_content
  };
  struct CapabilityEnabled {
    std::string capability;
    std::string label;
  };
  struct CapabilityNeedsDownload {
    std::string capability;
    std::string label;
  };
  struct BudgetProgress {
    std::string content;  // JSON text, see budget_progress_content
  };
  struct TurnComplete {
    double cost = 0.0;
    TokenUsage tokens;
    std::uint64_t duration_ms = 0;
    std::optional<double> credits_charged;
    std::optional<double> credits_balance;
    std::optional<std::string> credits_tier;
  };
  struct Error {
    std::string message;
    bool recoverable = false;
  };

  // The variant index is the event's number (0 to 13).
  using Variant = std::variant<TurnStarted, ModelRouted, Reasoning, Text, ToolCall, ToolResult,
                               Citations, AnswerRevised, PermissionAsk, CapabilityEnabled,
                               CapabilityNeedsDownload, BudgetProgress, TurnComplete, Error>;
  Variant value;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, AgentEvent>)AgentEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // "TurnStarted", "Text", …
  std::string_view type_name() const;
};

// Receives every event of a turn, in order. Implementations must accept calls
// from any thread and from several turns at once, and must not block for long.
// An event that cannot be delivered is the sink's own to report: it never
// stops or changes the turn.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_agent_event(AgentEvent event) = 0;
};

// {"type":…,"data":{…}} with the payload in declared field order; compact.
std::string serialize_agent_event(const AgentEvent& event);

// {"input","output","reasoning","total"} in that order.
ordered_json token_usage_to_json(const TokenUsage& usage);

// Content texts (compact JSON, keys in byte order).
// ToolCall: agent_name is the employee title for a delegation, else null.
std::string tool_call_content(const std::optional<std::string>& agent_name,
                              std::string_view call_id, std::string_view name,
                              std::string_view arguments);
// ToolResult: output cut to 2000 bytes on a character boundary.
std::string tool_result_content(std::string_view call_id, std::string_view name,
                                std::string_view output);
std::string permission_ask_content(std::string_view request_id, std::string_view tool_name,
                                   std::string_view arguments, std::string_view call_id);
std::string budget_progress_content(std::uint64_t seg, std::uint64_t total_tokens,
                                    double yuan_estimate);

inline constexpr std::size_t kToolResultContentMaxBytes = 2000;

}  // namespace fw
