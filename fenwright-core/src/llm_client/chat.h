// Records exchanged with an OpenAI-style chat-completions endpoint: request
// messages, the tool calls of an assistant message and the function tools
// offered to the model. Plain values; copies are deep.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fw {

enum class MessageRole : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

struct ToolFunction {
  std::string name;
  std::string arguments;  // the model's JSON text, never parsed here
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  ToolFunction function;
};

struct ChatMessage {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  MessageRole role = MessageRole::User;
};

struct ToolFunctionDef {
  std::string name;
  std::string description;
  json parameters;  // JSON-schema object
};

struct ToolDefinition {
  std::string type = "function";
  ToolFunctionDef function;
};

// Writers (json objects keep their keys in ascending byte order).
json message_role_to_json(MessageRole role);
std::string_view message_role_text(MessageRole role);
json chat_message_to_json(const ChatMessage& m);
json tool_call_to_json(const ToolCall& c);
json tool_function_def_to_json(const ToolFunctionDef& f);
json tool_definition_to_json(const ToolDefinition& d);
json chat_messages_to_json(const std::vector<ChatMessage>& ms);
json tool_call_vec_to_json(const std::vector<ToolCall>& cs);
json tool_definitions_to_json(const std::vector<ToolDefinition>& ds);

// An independent copy: the copy constructor, since the record holds values
// only; the name is the one the history's rearranging callers use.
inline ChatMessage clone_chat_message(const ChatMessage& m) {
  return m;
}

// Strict reader of a stored tool-call list (a JSON array of calls, each an
// object or an [id, type, function] array). Errors carry line and column.
std::expected<std::vector<ToolCall>, std::string> parse_tool_calls(std::string_view text);

}  // namespace fw
