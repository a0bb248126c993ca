/*
 * Builds the list of function tools offered to the model from compiled-in tables. Each table row
 * becomes a definition whose parameters are a JSON schema, and enable_capability is added last
 * with a description put together from the capability catalogue. A name here must match the one
 * execute_builtin_tool compares, since the model calls a tool by the name it was offered.
 */
#include "tools/definitions.h"

#include <array>
#include <string_view>

#include "tools/catalogue.h"

namespace fw {

namespace {

struct ArgEntry {
  std::string_view name;
  std::string_view type;  // "string" or "integer"
  std::string_view description;
};

// The views point at literals and stay valid throughout, but the vectors make the table a run-time
// initialised object, so the definitions must not be requested from another file's static
// initialisation.
struct ToolEntry {
  std::string_view name;
  std::string_view description;
  std::vector<ArgEntry> args;
  // Repeats names from args; nothing checks that they agree, so a renamed argument must be changed
  // in both places.
  std::vector<std::string_view> required;
};

// Compiled-in definitions of the seven executor tools, in offering order.
const ToolEntry kBuiltinEntries[] = {
    {"read",
     "读取文件内容。传入文件路径（绝对路径或相对工作目录的路径）。返回文件文本内容。",
     {{"path", "string", "文件路径"},
      {"offset", "integer", "起始行（0-based，可选）"},
      {"limit", "integer", "读取行数（可选，默认全部）"}},
     {"path"}},
    {"write",
     "写入文件。如果文件已存在则覆盖，不存在则创建。路径必须在工作目录内。",
     {{"path", "string", "文件路径"}, {"content", "string", "文件内容"}},
     {"path", "content"}},
    {"edit",
     "精确编辑文件：查找 old_string 并替换为 new_string。old_string 必须在文件中唯一存在。",
     {{"path", "string", "文件路径"},
      {"old_string", "string", "要查找的原文（必须精确匹配）"},
      {"new_string", "string", "替换为的新文本"}},
     {"path", "old_string", "new_string"}},
    {"bash",
     "执行命令（Linux 上是 bash，通过 /bin/bash -c 运行）。返回 stdout + "
     "stderr。命令在指定工作目录执行，有超时保护。ls/cat/pwd/cp/mv/grep 等常用命令都可用；列目录用 "
     "ls；查环境用 env。",
     {{"command", "string", "要执行的 bash 命令"},
      {"timeout", "integer", "超时秒数（可选，默认 120）"}},
     {"command"}},
    {"webfetch",
     "抓取网页内容。返回页面文本（已去除 HTML 标签）。",
     {{"url", "string", "网页 URL"},
      {"max_length", "integer", "最大返回字符数（可选，默认 10000）"}},
     {"url"}},
    {"image_gen",
     "AI 绘图（文生图）。传入描述生成图片，返回图片 URL。¥0.5/张。",
     {{"prompt", "string", "图片描述（尽量详细：主体、风格、色调、构图）"},
      {"size", "string", "尺寸（可选，默认 1024x1024）"}},
     {"prompt"}},
    {"ocr",
     "OCR 图片识别。传入图片路径，返回识别出的文字。适用于发票/票据/截图。",
     {{"path", "string", "图片文件路径"}},
     {"path"}},
};

// enable_capability: its description embeds the capability list at run time.
constexpr std::string_view kEnableCapabilityIntro =
    "申请开启某个尚未启用的能力（由用户确认后立即生效）。当对话中需要某能力但工具列表里没有对应工具"
    "时调用它。";
constexpr std::string_view kEnableCapabilityListHead =
    "可用能力（capability 参数填 MCP server 名）：";
// The capability argument's text points to "the list above", which holds only while
// builtin_tool_definitions puts that list into the tool's description.
const std::vector<ArgEntry> kEnableCapabilityArgs = {
    {"capability", "string", "要开启的能力名（MCP server 名），见上方列表"},
    {"reason", "string", "为什么需要这个能力（一句话，会展示给用户看）"}};
const std::vector<std::string_view> kEnableCapabilityRequired = {"capability", "reason"};

// An argument is optional simply by being absent from `required`: for "read" the properties are
// path, offset and limit, and the required array is ["path"].
json schema(const std::vector<ArgEntry>& args, const std::vector<std::string_view>& required) {
  json properties = json::object();
  for (const auto& a : args) {
    properties[std::string(a.name)] = {{"description", std::string(a.description)},
                                       {"type", std::string(a.type)}};
  }
  // Starts as an explicit array because a default json value is null; a tool without required
  // arguments then still gets [].
  json req = json::array();
  for (auto r : required) req.push_back(std::string(r));
  // nlohmann reads a braced list as an object when every element is a pair that begins with a
  // string, as here and in the property entries above.
  return {{"properties", std::move(properties)}, {"required", std::move(req)}, {"type", "object"}};
}

}  // namespace

ToolDefinition make_function_tool(std::string name, std::string description, json parameters) {
  ToolDefinition d;
  d.type = "function";
  d.function.name = std::move(name);
  d.function.description = std::move(description);
  d.function.parameters = std::move(parameters);
  return d;
}

std::vector<ToolDefinition> builtin_tool_definitions() {
  std::vector<ToolDefinition> out;
  // One more than the table, for enable_capability.
  out.reserve(std::size(kBuiltinEntries) + 1);
  for (const auto& entry : kBuiltinEntries) {
    out.push_back(make_function_tool(std::string(entry.name), std::string(entry.description),
                                     schema(entry.args, entry.required)));
  }
  std::string description(kEnableCapabilityIntro);
  description += '\n';
  description += kEnableCapabilityListHead;
  description += '\n';
  // Rendered from the catalogue on each call, so a new capability reaches the model without an
  // edit here. Each entry is a line of its own below the heading, which is why a line feed is
  // added first.
  description += render_capability_lines();
  // Uses the shared name constant, by which subagent_tool_definitions later drops this entry from
  // an employee's list.
  out.push_back(make_function_tool(std::string(kEnableCapabilityTool), std::move(description),
                                   schema(kEnableCapabilityArgs, kEnableCapabilityRequired)));
  return out;
}

std::vector<ToolDefinition> tool_definitions() {
  return builtin_tool_definitions();
}

}  // namespace fw
