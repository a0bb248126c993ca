// The individual builtin tools, dispatched by execute_builtin_tool.
#pragma once

#include <optional>
#include <string_view>

#include "tools/executor.h"

namespace fw::tools_detail {

// The file tools look at the token before they read or write (a stopped call
// changes no file), and a write to a pipe or device ends on it.
ToolOutcome read_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token);
ToolOutcome write_tool(const json& args, std::optional<std::string_view> work_dir,
                       const CancelToken& token);
ToolOutcome edit_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token);
ToolOutcome bash_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token, const BuiltinToolsSettings& settings);
ToolOutcome webfetch_tool(const json& args, const CancelToken& token,
                          const BuiltinToolsSettings& settings);
ToolOutcome image_gen_tool(const json& args, const CancelToken& token,
                           const BuiltinToolsSettings& settings);
ToolOutcome ocr_tool(const json& args, std::optional<std::string_view> work_dir,
                     const CancelToken& token, const BuiltinToolsSettings& settings);

// The arguments text as one JSON value; anything else (empty, broken, trailing
// characters, a leading byte-order mark) gives {}.
json parse_tool_arguments(std::string_view arguments);

// "缺少 {key}".
std::string missing_argument(std::string_view key);

}  // namespace fw::tools_detail
