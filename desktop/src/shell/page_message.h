// The wire form of page command calls, shared by every host that carries
// the page bridge's messages: the message text the bridge script sends
// ({"cmd":…,"args":…} or {"cmd":…,"raw":[bytes]}) and the reply text it
// decodes ({"ok":true,"value":…} or {"ok":false,"error":"…"}).
//
// Thread rules: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell_port.h"

namespace corvane::shell {

// Given when a message is not of the bridge's form.
inline constexpr std::string_view kBadMessage = "malformed command message";

// One reply as the bridge decodes it; `value` is the reply value, or (not
// ok) the JSON string with the error text.
std::string reply_text(bool ok, const json& value);

// Fills call.name and call.payload from the message text; false when the
// text is not a bridge message (call is then left unspecified).
bool parse_command_message(std::string_view text, CommandCall& call);

}  // namespace corvane::shell
