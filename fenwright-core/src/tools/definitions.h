// The function tools of the builtin executor as offered to the model: eight
// definitions (read, write, edit, bash, webfetch, image_gen, ocr,
// enable_capability) built afresh on each call; the caller owns the list.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "llm_client/chat.h"

namespace fw {

// A "function" tool definition; takes over the schema.
ToolDefinition make_function_tool(std::string name, std::string description, json parameters);

std::vector<ToolDefinition> builtin_tool_definitions();

// The builtin tool list handed to a turn (same as builtin_tool_definitions).
std::vector<ToolDefinition> tool_definitions();

}  // namespace fw
