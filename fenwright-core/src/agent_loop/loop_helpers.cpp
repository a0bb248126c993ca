/*
 * Converts collected tool calls and message lists into the forms the turn driver compares, stores
 * or passes on. Signatures rest on canonical_arguments_text, so calls that differ only in JSON
 * layout compare equal, while the stored form keeps the raw arguments. The functions share no
 * state and leave their inputs unchanged.
 */
#include "agent_loop/loop_helpers.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::string_view kBlockedCallFormat =
    "已阻止：工具 {} 以相同参数被连续调用 {} "
    "次（疑似死循环）。请换一种方法：换工具、调整参数、或直接基于已有信息回答，"
    "不要重复同一调用。";

}  // namespace

std::string canonical_arguments_text(std::string_view arguments) {
  // `json` keeps keys sorted bytewise and the parser keeps the later of two
  // equal keys; integers stay integers, other numbers print shortest
  // round-trip with a fraction or exponent.
  auto parsed = parse_json(arguments);
  // Trimming keeps outer white space from making two equal non-JSON texts look different.
  if (!parsed) return std::string(utf8::trim(arguments));
  return dump_json(*parsed);
}

std::vector<std::string> tool_call_signatures(const std::vector<CollectedToolCall>& calls) {
  std::vector<std::string> out;
  out.reserve(calls.size());
  for (const CollectedToolCall& c : calls) {
    // Example: a call "read" with {"b":1, "a":2} gives read|{"a":2,"b":1}, the same as with the
    // keys swapped.
    out.push_back(fmt::format("{}|{}", c.name, canonical_arguments_text(c.arguments)));
  }
  return out;
}

std::vector<std::string> blocked_call_messages(const std::vector<CollectedToolCall>& calls,
                                               std::uint32_t count) {
  std::vector<std::string> out;
  out.reserve(calls.size());
  for (const CollectedToolCall& c : calls)
    out.push_back(fmt::format(kBlockedCallFormat, c.name, count));
  return out;
}

std::vector<json> tool_calls_to_json(const std::vector<CollectedToolCall>& calls) {
  std::vector<json> out;
  out.reserve(calls.size());
  for (const CollectedToolCall& c : calls) {
    json call = json::object();
    call["id"] = c.id;
    call["type"] = "function";
    // The arguments go in as a string, so dumping escapes their quotes.
    call["function"] = json{{"name", c.name}, {"arguments", c.arguments}};
    out.push_back(std::move(call));
  }
  return out;
}

std::string tool_calls_json_text(const std::vector<CollectedToolCall>& calls) {
  json array = json::array();
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (json& c : tool_calls_to_json(calls)) array.push_back(std::move(c));
  return dump_json(array);
}

std::vector<std::string> tool_message_contents(const std::vector<StoredMessage>& messages) {
  std::vector<std::string> out;
  for (const StoredMessage& m : messages) {
    // Tool messages without content are skipped, so the result can be shorter than their number.
    if (m.role == "tool" && m.content) out.push_back(*m.content);
  }
  return out;
}

// Order is kept within each half, but how the two were interleaved is lost. Growing the source
// vector can invalidate the pointers.
SplitMessages split_system_messages(const std::vector<ChatMessage>& messages) {
  SplitMessages out;
  for (const ChatMessage& m : messages) {
    (m.role == MessageRole::System ? out.system : out.others).push_back(&m);
  }
  return out;
}

}  // namespace fw
