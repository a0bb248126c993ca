/*
 * Turns a tool call, given as a name and a JSON argument text, into a success or error text by
 * handing it to the matching tool function. The arguments are parsed once, before the name is
 * looked at, and the argument readers treat a value of the wrong type like an absent key.
 * BuiltinTools adds its stored settings to this dispatch and answers questions about the shell
 * from the sandbox those settings select.
 */
#include <filesystem>

#include <fmt/format.h>

#include "tools/executor.h"
#include "tools/internal.h"
#include "tools/shell_sandbox.h"

namespace fw {

#ifndef FW_AI_SERVICE_BASE
#define FW_AI_SERVICE_BASE "https://ai.corvane.example"
#endif
// Initialised from a literal at compile time, so a settings object built during another file's
// static initialisation already sees the address.
extern const std::string_view AI_SERVICE_BASE = FW_AI_SERVICE_BASE;

namespace {

constexpr const char* kUnknownTool = "未知工具: {}";
constexpr const char* kMissingArgument = "缺少 {}";

}  // namespace

namespace tools_detail {

// The caller only borrows the reference: a sandbox from the settings lives as long as some
// shared_ptr to it does.
ShellSandbox& shell_sandbox(const BuiltinToolsSettings& settings) {
  if (settings.shell_sandbox) return *settings.shell_sandbox;
  return *program_shell_sandbox();  // never destroyed
}

std::string missing_argument(std::string_view key) {
  return fmt::format(kMissingArgument, key);
}

json parse_tool_arguments(std::string_view arguments) {
  // The JSON reader would skip a byte-order mark, which is no JSON.
  if (arguments.starts_with("\xEF\xBB\xBF")) return json::object();
  auto parsed = parse_json(arguments);
  if (!parsed) return json::object();
  // A valid value that is no object, such as [1], is passed on unchanged; this is why
  // text_argument and count_argument test is_object before they look up a key.
  return std::move(*parsed);
}

}  // namespace tools_detail

std::optional<std::string> text_argument(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_argument(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // nlohmann keeps integers written without fraction or exponent as integers;
  // 2.0 and 1e3 arrive as floats and do not count.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers non-negative values stored as signed, as when the JSON was built in code from an int;
  // -1 fails the test and counts as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// "a.txt" under "/w" becomes "/w/a.txt". The file system is not consulted, so the path need not
// exist yet, as when a file is about to be written.
std::string resolve_tool_path(std::string_view path, std::optional<std::string_view> work_dir) {
  std::filesystem::path p(path);
  if (p.is_absolute() || !work_dir) return std::string(path);
  return (std::filesystem::path(*work_dir) / p).string();
}

ToolOutcome execute_builtin_tool(std::string_view name, std::string_view arguments,
                                 std::optional<std::string_view> work_dir, const CancelToken& token,
                                 const BuiltinToolsSettings& settings) {
  // Unreadable arguments are not reported: the tool then names its first
  // required key as missing.
  const json args = tools_detail::parse_tool_arguments(arguments);

  using namespace tools_detail;
  if (name == "read") return read_tool(args, work_dir, token);
  if (name == "write") return write_tool(args, work_dir, token);
  if (name == "edit") return edit_tool(args, work_dir, token);
  if (name == "bash") return bash_tool(args, work_dir, token, settings);
  if (name == "webfetch") return webfetch_tool(args, token, settings);
  if (name == "image_gen") return image_gen_tool(args, token, settings);
  if (name == "ocr") return ocr_tool(args, work_dir, token, settings);
  // Names are compared exactly, so "Read" ends here, and so would "enable_capability", which is
  // offered to the model but has no branch above.
  return std::unexpected(fmt::format(kUnknownTool, name));
}

ToolOutcome BuiltinTools::execute(std::string_view name, std::string_view arguments,
                                  std::optional<std::string_view> work_dir,
                                  const CancelToken& token) {
  return execute_builtin_tool(name, arguments, work_dir, token, settings_);
}

std::optional<UnconfinedShell> BuiltinTools::unconfined_shell() {
  return tools_detail::shell_sandbox(settings_).unconfined_shell();
}

std::optional<std::string> BuiltinTools::take_notice() {
  return tools_detail::shell_sandbox(settings_).take_notice();
}

std::string BuiltinTools::refusal_note(std::string_view name, std::string_view arguments,
                                       std::optional<std::string_view> work_dir) {
  std::optional<std::string> folder;
  // A bash call names folders inside free command text, so the text is searched for the sandbox's
  // hidden folders; other tools are judged by name and arguments, without asking for the sandbox
  // here.
  if (name == "bash") {
    folder = named_program_folder(command_argument(arguments),
                                  tools_detail::shell_sandbox(settings_).hidden_folders(), work_dir);
  } else {
    folder = path_call_hidden_folder(name, arguments, work_dir);
  }
  if (!folder) return {};
  return hidden_folder_line(*folder);
}

}  // namespace fw
