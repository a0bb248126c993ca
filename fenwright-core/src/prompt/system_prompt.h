// The request messages of one model step: the system message assembled from
// fixed blocks chosen by the turn's settings and the user's text, then the
// session's whole stored history, with a Beijing-time note in front of the
// newest user message. The functions are stateless: every call reads the
// store, the working folder and the wall clock afresh; safe to call from any
// thread. HistoryConversion, the conversion one stored message at a time
// (for a running turn that keeps its history), is a plain value of its user.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_store/event_store.h"
#include "llm_client/chat.h"
#include "llm_client/request.h"

namespace fw {

// What the builder reads of a turn request (borrowed).
struct PromptRequest {
  std::string_view agent_id;  // "" or "general" gets the chief-assistant block
  std::optional<std::string_view> system_prompt;
  std::string_view mode;   // "plan", "ask", anything else counts as auto
  std::string_view input;  // the user's text of the turn
  Tier tier = Tier::Quick;
  std::optional<std::string_view> work_dir;
};

// The blocks of the system message, in order (joined with "\n\n").
std::vector<std::string> system_prompt_blocks(const PromptRequest& request);
std::string system_prompt_text(const PromptRequest& request);

// The task-triage block for a user text (trimmed here), or nothing when the
// text raises no signal and no caution. The tier and mode conditions are the
// caller's.
std::optional<std::string> task_triage_block(std::string_view user_text);

// "北京时间 7时30分（星期四）" for whole seconds since 1970 (negative counts as 0).
std::string beijing_time_line(std::int64_t unix_seconds);

// The conversion of stored messages into request messages, one stored
// message at a time. Every assistant tool call gets exactly one tool message
// right after its assistant message (the stored answer, or a cancellation
// note when none was stored); tool messages that answer no call of the
// assistant message before them are left out, as a chat endpoint refuses
// both. Appends to `out` (what it holds already is kept) and may replace the
// notes of the newest assistant message's calls as their answers come.
class HistoryConversion {
 public:
  explicit HistoryConversion(std::vector<ChatMessage>& out) : out_(out) {}
  HistoryConversion(const HistoryConversion&) = delete;
  HistoryConversion& operator=(const HistoryConversion&) = delete;

  // Adds the next stored message; the position in `out` of the first message
  // that was added or changed (out.size() when none was).
  std::size_t add(const StoredMessage& stored);

 private:
  std::vector<ChatMessage>& out_;
  std::optional<std::size_t> open_;  // the assistant message whose calls may still be answered
  std::vector<bool> answered_;       // per call of that message
};

// "{before}{Beijing time line}{after}\n\n", put before the newest message's
// content when it is a user message; reads the wall clock.
std::string time_note();

// The whole stored history converted, the newest message, when it is a user
// message, with the time note (the wall clock is read only then).
std::vector<ChatMessage> history_messages(const std::vector<StoredMessage>& stored);

// The system message followed by history_messages of the session, or the
// error text of load_messages unchanged.
std::expected<std::vector<ChatMessage>, std::string> build_system_prompt(
    EventStore& store, std::string_view session_id, const PromptRequest& request);

}  // namespace fw
