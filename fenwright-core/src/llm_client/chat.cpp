/*
 * Turns chat records into the JSON trees a request body is made of, and reads a stored tool-call
 * list back from text. The writers nest: a message list calls the message writer, which calls the
 * role and tool-call writers. Reading goes the other way through ToolCallReader, which walks the
 * list and hands each call, and the function inside it, to one shared record routine. The first
 * error ends the read, so a caller gets the full list or an error, never a partial list.
 */
#include "llm_client/chat.h"

#include <array>

#include <fmt/format.h>

#include "base/strict_json.h"
#include "base/value_kind.h"

namespace fw {

std::string_view message_role_text(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
  }
  // Reached only when the value is outside the four named roles; such a message goes out as
  // "user".
  return "user";
}

json message_role_to_json(MessageRole role) {
  return json(std::string(message_role_text(role)));
}

json chat_message_to_json(const ChatMessage& m) {
  json o = json::object();
  o["role"] = message_role_to_json(m.role);
  // An unset optional leaves its key out instead of writing null, while a set but empty string is
  // still written as "".
  if (m.content) o["content"] = *m.content;
  if (m.reasoning) o["reasoning"] = *m.reasoning;
  if (m.tool_calls) o["tool_calls"] = tool_call_vec_to_json(*m.tool_calls);
  if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
  return o;
}

json tool_call_to_json(const ToolCall& c) {
  json fn = json::object();
  fn["name"] = c.function.name;
  // Stays a JSON string holding JSON text: {"a":1} goes out quoted and escaped, unlike the
  // parameters of a tool definition, which are nested as a tree.
  fn["arguments"] = c.function.arguments;
  json o = json::object();
  o["id"] = c.id;
  o["type"] = c.type;
  o["function"] = std::move(fn);
  return o;
}

json tool_function_def_to_json(const ToolFunctionDef& f) {
  json o = json::object();
  o["name"] = f.name;
  o["description"] = f.description;
  o["parameters"] = f.parameters;
  return o;
}

json tool_definition_to_json(const ToolDefinition& d) {
  json o = json::object();
  o["type"] = d.type;
  o["function"] = tool_function_def_to_json(d.function);
  return o;
}

json chat_messages_to_json(const std::vector<ChatMessage>& ms) {
  json a = json::array();
  for (const auto& m : ms) a.push_back(chat_message_to_json(m));
  return a;
}

json tool_call_vec_to_json(const std::vector<ToolCall>& cs) {
  json a = json::array();
  for (const auto& c : cs) a.push_back(tool_call_to_json(c));
  return a;
}

json tool_definitions_to_json(const std::vector<ToolDefinition>& ds) {
  json a = json::array();
  for (const auto& d : ds) a.push_back(tool_definition_to_json(d));
  return a;
}

namespace {

// The stored tool-call list, read strictly (required keys exactly once, the
// array form of each record accepted, positioned errors).
class ToolCallReader {
 public:
  explicit ToolCallReader(std::string_view s) : r_(s) {}

  std::expected<std::vector<ToolCall>, std::string> read() {
    r_.skip_ws();
    if (r_.at_end()) return r_.fail(invalid_type_text(kEndOfInput, "a sequence"));
    if (r_.peek() != '[') return r_.type_error("a sequence");
    std::vector<ToolCall> calls;
    // Entering can be refused, so its status is tested before the bracket is consumed; leave()
    // pairs with it once the list has closed.
    if (auto st = r_.enter(); !st) return std::unexpected(st.error());
    r_.advance();
    r_.skip_ws();
    // The loop below starts by reading a call, so "[]" must be settled here; it gives an empty
    // vector.
    if (r_.peek() == ']') {
      r_.advance();
    } else {
      for (;;) {
        auto call = read_call();
        if (!call) return std::unexpected(call.error());
        calls.push_back(std::move(*call));
        r_.skip_ws();
        if (r_.peek() == ',') {
          r_.advance();
          r_.skip_ws();
          // A comma promises another call, so "[call,]" fails here instead of inside the next
          // read_call().
          if (r_.peek() == ']') return r_.fail("trailing comma");
          continue;
        }
        if (r_.peek() == ']') {
          r_.advance();
          break;
        }
        return r_.fail(r_.at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
    r_.leave();
    // The list has to be the whole text; if the end check fails, the calls already read are
    // dropped.
    if (auto st = r_.expect_end(); !st) return std::unexpected(st.error());
    return calls;
  }

 private:
  using Status = StrictJsonReader::Status;
  StrictJsonReader r_;

  // N comes from the field table and is also the element count of the array form, so both forms
  // follow one table. The callback gets a field's index in that table.
  template <std::size_t N, typename ReadField>
  Status read_record(std::string_view name, const std::array<std::string_view, N>& fields,
                     ReadField&& field) {
    r_.skip_ws();
    if (r_.peek() == '{') return r_.read_record_object(fields, field);
    if (r_.peek() == '[') {
      const std::string expecting = fmt::format("struct {} with {} elements", name, N);
      return r_.read_record_array<N>(
          expecting, fmt::format("trailing characters, expected {}", expecting), field);
    }
    return r_.type_error(fmt::format("struct {}", name));
  }

  Status read_function(ToolFunction& fn) {
    static constexpr std::array<std::string_view, 2> kFields{"name", "arguments"};
    return read_record("ToolFunction", kFields, [&](std::size_t i) {
      return r_.read_text_field(i == 0 ? fn.name : fn.arguments);
    });
  }

  std::expected<ToolCall, std::string> read_call() {
    ToolCall call;
    // Drops the record's default "function", so the type can only come from the text.
    call.type.clear();
    static constexpr std::array<std::string_view, 3> kFields{"id", "type", "function"};
    auto st = read_record("ToolCall", kFields, [&](std::size_t i) -> Status {
      if (i == 0) return r_.read_text_field(call.id);
      if (i == 1) return r_.read_text_field(call.type);
      // The nested record may take either form too: ["c1","function",["f","{}"]] reads like the
      // object with the same values.
      return read_function(call.function);
    });
    if (!st) return std::unexpected(st.error());
    return call;
  }
};

}  // namespace

std::expected<std::vector<ToolCall>, std::string> parse_tool_calls(std::string_view text) {
  return ToolCallReader(text).read();
}

}  // namespace fw
