// Small helpers of the turn driver: signatures of a reply's tool calls for the
// repeated-call detector and the texts that replace blocked calls, the stored
// form of tool calls, the evidence for the fabrication guard and the split of
// a message list for compaction. All pure. (Each session's plan-mode state is
// plan_state.h's.)
#pragma once

#include <cstdint>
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

}  // namespace fw
