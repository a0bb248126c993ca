// The function tools of the builtin executor as offered to the model: eight
// definitions (read, write, edit, bash, webfetch, image_gen, ocr,
// enable_capability) built afresh on each call; the caller owns the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "llm_client/chat.h"

namespace fw {

// The capability switch's tool: offered to the chief assistant only, never
// classified or asked about, answered by the engine itself.
inline constexpr std::string_view kEnableCapabilityTool = "enable_capability";

// A "function" tool definition; takes over the schema.
ToolDefinition make_function_tool(std::string name, std::string description, json parameters);

std::vector<ToolDefinition> builtin_tool_definitions();

// The builtin tool list handed to a turn (same as builtin_tool_definitions).
std::vector<ToolDefinition> tool_definitions();

}  // namespace fw
