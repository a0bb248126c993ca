/*
 * Converts between the bridge's JSON text and command calls or replies, checking the shape of
 * whatever comes in.
 */
#include "shell/page_message.h"

#include <cstdint>

#include "base/json.h"

namespace corvane::shell {

std::string reply_text(bool ok, const json& value) {
  json r = ok ? json{{"ok", true}, {"value", value}} : json{{"ok", false}, {"error", value}};
  return fw::dump_json(r);
}

bool parse_command_message(std::string_view text, CommandCall& call) {
  auto msg = fw::parse_json(text);
  if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string())
    return false;
  call.name = (*msg)["cmd"].get<std::string>();
  // With both keys present, raw wins and args is ignored; an empty array gives empty bytes.
  if (msg->contains("raw")) {
    const auto& bytes = (*msg)["raw"];
    if (!bytes.is_array()) return false;
    std::string b;
    b.reserve(bytes.size());
    for (const auto& x : bytes) {
      // Compared as read (64 bits): a narrower copy would wrap 2^32 + 65 to "A".
      if (!x.is_number_unsigned() || x.get<std::uint64_t>() > 255) return false;
      // Each element becomes one byte: 255 is kept, while 256 or -1 has already ended the parse.
      b.push_back(static_cast<char>(x.get<std::uint64_t>()));
    }
    call.payload = RawBytes{std::move(b)};
  } else {
    // A call without args gets a JSON null payload.
    call.payload = msg->contains("args") ? (*msg)["args"] : json();
  }
  return true;
}

}  // namespace corvane::shell
