// Small pure checks on texts that steer a turn. Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// The error text carries a retry marker ("timeout", "503", "死循环", …).
// Only the tests call it: the stream step decides a retry on the failure's
// kind and status, never on its wording. It stays as one of the engine's
// named operations.
bool is_retryable_error(std::string_view error);

// The text ends in at least five back-to-back copies of one block of 6 to 80
// characters, within its last 600 characters. A block holding only
// punctuation, symbols, separators, tabs and line ends (a rule of dashes, a
// table rule, a box, indentation) is formatting and never counts. Looks only
// at the tail, so the cost does not grow with the text.
bool has_periodic_tail(std::string_view text);

// A large or irreversible request (switches "auto" turns to plan-first).
bool is_large_task(std::string_view user_text);

// The user approves a proposed plan.
bool is_plan_approval(std::string_view user_text);

// The tool belongs to the knowledge base.
bool is_knowledge_base_tool(std::string_view tool_name);

// The "subagent_type" text of a delegation's arguments, or "".
std::string arg_subagent_type(std::string_view arguments);

}  // namespace fw
