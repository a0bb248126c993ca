/*
 * Turns the events of a turn into the JSON text that is sent on. serialize_agent_event visits the
 * variant twice, once through type_name for the "type" and once for the "data", where overload
 * resolution picks the payload function. Envelope and payloads use ordered_json, so the order of
 * the assignments is the order of the output. The content builders at the end use plain json,
 * which sorts its keys; their text is put into an event's content by the caller before
 * serialising.
 */
#include "agent_loop/events.h"

#include "base/utf8.h"

namespace fw {
namespace {

// Left undefined on purpose of the lookup in type_name: a variant without an FW_EVENT_NAME entry
// below fails to compile instead of getting an empty name.
template <typename T>
struct Tag;

// The name is the struct's own identifier turned into text, so renaming a struct also changes the
// "type" that readers receive.
#define FW_EVENT_NAME(T)                         \
  template <>                                    \
  struct Tag<AgentEvent::T> {                    \
    static constexpr std::string_view name = #T; \
  };
FW_EVENT_NAME(TurnStarted)
FW_EVENT_NAME(ModelRouted)
FW_EVENT_NAME(Reasoning)
FW_EVENT_NAME(Text)
FW_EVENT_NAME(ToolCall)
FW_EVENT_NAME(ToolResult)
FW_EVENT_NAME(Citations)
FW_EVENT_NAME(AnswerRevised)
FW_EVENT_NAME(PermissionAsk)
FW_EVENT_NAME(CapabilityEnabled)
FW_EVENT_NAME(CapabilityNeedsDownload)
FW_EVENT_NAME(BudgetProgress)
FW_EVENT_NAME(TurnComplete)
FW_EVENT_NAME(Error)
#undef FW_EVENT_NAME

ordered_json optional_double(const std::optional<double>& d) {
  // An absent value is written as null, so the key is present either way.
  return d ? ordered_json(double_value(*d)) : ordered_json(nullptr);
}

ordered_json payload(const AgentEvent::TurnStarted& e) {
  ordered_json o = ordered_json::object();
  o["session_id"] = e.session_id;
  o["turn_id"] = e.turn_id;
  o["input"] = e.input;
  return o;
}
ordered_json payload(const AgentEvent::ModelRouted& e) {
  ordered_json o = ordered_json::object();
  o["provider"] = e.provider;
  o["model"] = e.model;
  o["reason"] = e.reason;
  return o;
}
// Catches each event type with a content string, from Reasoning to BudgetProgress. Where content
// is itself JSON text it is written as a string, so a reader has to parse it a second time. A
// field added beside content would be left out until the type gets its own overload.
template <typename T>
requires requires(const T& t) {
  { t.content } -> std::convertible_to<std::string>;
}
ordered_json payload(const T& e) {
  ordered_json o = ordered_json::object();
  o["content"] = e.content;
  return o;
}
// These two have no content member, so the template above does not match them; they are named
// exactly.
template <typename T>
requires std::is_same_v<T, AgentEvent::CapabilityEnabled> ||
    std::is_same_v<T, AgentEvent::CapabilityNeedsDownload>
        ordered_json payload(const T& e) {
  ordered_json o = ordered_json::object();
  o["capability"] = e.capability;
  o["label"] = e.label;
  return o;
}
ordered_json payload(const AgentEvent::TurnComplete& e) {
  ordered_json o = ordered_json::object();
  o["cost"] = double_value(e.cost);
  o["tokens"] = token_usage_to_json(e.tokens);
  o["duration_ms"] = e.duration_ms;
  o["credits_charged"] = optional_double(e.credits_charged);
  o["credits_balance"] = optional_double(e.credits_balance);
  o["credits_tier"] = e.credits_tier ? ordered_json(*e.credits_tier) : ordered_json(nullptr);
  return o;
}
ordered_json payload(const AgentEvent::Error& e) {
  ordered_json o = ordered_json::object();
  o["message"] = e.message;
  o["recoverable"] = e.recoverable;
  return o;
}

}  // namespace

std::string_view AgentEvent::type_name() const {
  // The decay strips const and the reference, since Tag is specialised for the bare types only.
  return std::visit([](const auto& e) { return Tag<std::decay_t<decltype(e)>>::name; }, value);
}

std::string serialize_agent_event(const AgentEvent& event) {
  ordered_json o = ordered_json::object();
  o["type"] = std::string(event.type_name());
  o["data"] = std::visit([](const auto& e) { return payload(e); }, event.value);
  return dump_json(o);
}

ordered_json token_usage_to_json(const TokenUsage& usage) {
  ordered_json o = ordered_json::object();
  o["input"] = usage.input;
  o["output"] = usage.output;
  o["reasoning"] = usage.reasoning;
  o["total"] = usage.total;
  return o;
}

std::string tool_call_content(const std::optional<std::string>& agent_name,
                              std::string_view call_id, std::string_view name,
                              std::string_view arguments) {
  json o = json::object();
  o["agentName"] = agent_name ? json(*agent_name) : json(nullptr);
  // The arguments stay one string under "input", not parsed, so text that is not valid JSON can be
  // carried too.
  o["args"] = json{{"input", std::string(arguments)}};
  o["callID"] = std::string(call_id);
  o["name"] = std::string(name);
  o["tool"] = std::string(name);
  o["type"] = "tool_call";
  return dump_json(o);
}

std::string tool_result_content(std::string_view call_id, std::string_view name,
                                std::string_view output) {
  json o = json::object();
  o["callID"] = std::string(call_id);
  o["name"] = std::string(name);
  // A character that would straddle the limit is left out whole: if a three-byte one starts after
  // 1,999 bytes, the output ends at 1,999.
  o["output"] = std::string(utf8::cut_bytes(output, kToolResultContentMaxBytes));
  o["status"] = "completed";
  o["tool"] = std::string(name);
  o["type"] = "tool_result";
  return dump_json(o);
}

std::string permission_ask_content(std::string_view request_id, std::string_view tool_name,
                                   std::string_view arguments, std::string_view call_id) {
  json o = json::object();
  o["metadata"] = json{{"arguments", std::string(arguments)}, {"toolName", std::string(tool_name)}};
  o["patterns"] = json::array();
  o["permission"] = std::string(tool_name);
  o["requestId"] = std::string(request_id);
  o["tool"] = json{{"callID", std::string(call_id)}};
  return dump_json(o);
}

std::string budget_progress_content(std::uint64_t seg, std::uint64_t total_tokens,
                                    double yuan_estimate) {
  json o = json::object();
  o["seg"] = seg;
  o["totalTk"] = total_tokens;
  o["yuanEstimate"] = double_value(yuan_estimate);
  return dump_json(o);
}

}  // namespace fw
