// Action-safety classifier: decides, from the permission mode, the tool name,
// the arguments text and the working folder, whether a tool call runs at
// once, needs the user's consent or is refused. Functions over constant
// tables that read no file's content (a path tool's path is looked up, to
// judge the file it reaches); callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

enum class PermissionMode : std::uint8_t { Ask = 0, Auto = 1, Plan = 2 };
enum class RiskVerdict : std::uint8_t { Allow = 0, Confirm = 1, Deny = 2 };

// What a path tool answers when the file it opens or would write is a secret
// (the program's key files, a process's environ or mem, a secret target
// reached through a link); the tool's name fills the braces. The classifier
// refuses every such path it sees at the verdict with the turn's refusal
// text, which names the mode; a tool does not know the mode, and gives this
// one when the path changed after the verdict (or it runs without one).
inline constexpr std::string_view kSecretFileRefused = "权限拒绝：{} 工具不允许访问受保护的文件";
// Follows kSecretFileRefused, after a line feed, when the file lies in a
// hidden place of the program's (program_places()): the place as configured
// fills the braces, so the model does not take the folder for lost.
inline constexpr std::string_view kHiddenFolderNote =
    "注：{} "
    "是本程序自己的文件夹，对命令和工具隐藏（命令看到的是空的只读文件夹）；其中的文件都还在，并未丢"
    "失。";
// What write and edit answer for a target in or at a read-only place (the
// tool, then the place as listed).
inline constexpr std::string_view kRunLaterRefused =
    "权限拒绝：{} 工具不允许写入 {}：放在这里的文件以后会在命令的沙箱之外运行";

// Exactly "ask" gives Ask, exactly "plan" gives Plan, anything else Auto.
PermissionMode permission_mode_from_text(std::string_view mode);
// The variant name shown in the refusal text: "Ask", "Auto" or "Plan".
std::string_view permission_mode_name(PermissionMode mode);

// Where bash commands run without the shell's sandbox (bubblewrap missing,
// or unable to make its namespaces): what the fallback rule needs to see.
struct UnconfinedShell {
  std::string home;  // what ~, $HOME and ${HOME} stand for in a command
  // The program's folders, absolute: as configured and as resolved.
  std::vector<std::string> program_folders;
};

// The verdict for one call. Secrets are refused in every mode: key and
// credential files and folders, the program's own key files (config.toml
// and custom_providers.json in its folder) and any process's environment
// under /proc. A path tool's path is screened for secrets as
// written and as the tool will open it: resolved against the working folder
// (the process's folder without one) and normalised; then the file it
// reaches, as the tool itself judges it (links, "..", /proc/self/… and
// /dev/fd/… followed; by device and inode against the key files; a
// process's environ or mem under any /proc). Intent words count in the raw
// text and in its decoded keys and string values. With `unconfined` (a bash
// call that will run outside the shell's sandbox), a command is also refused
// when, read as the shell reads it (quotes removed; ~, $HOME and ${HOME}
// expanded; relative words under the working folder or a folder the command
// cds into; globs matched against the names of the folders given), one of
// its words names a program folder or something in it, or a process's
// environment (/proc/…/environ, `ps e`).
RiskVerdict classify_tool_risk(PermissionMode mode, std::string_view tool_name,
                               std::string_view arguments,
                               std::optional<std::string_view> work_dir = std::nullopt,
                               const UnconfinedShell* unconfined = nullptr);

// The hidden place (as listed) that a read, write, edit or ocr call's path
// reaches, judged as the tool judges it (a path whose folders are missing
// from its deepest existing folder on); none for any other call or path.
std::optional<std::string> path_call_hidden_folder(std::string_view tool_name,
                                                   std::string_view arguments,
                                                   std::optional<std::string_view> work_dir);

// kHiddenFolderNote for `folder` on a line of its own, to follow a result
// or a refusal.
std::string hidden_folder_line(std::string_view folder);

// The first of `folders.program_folders` that a bash command names (or
// something in it), read as the fallback rule reads it; for the note that
// tells the model why a hidden folder looks empty.
std::optional<std::string> named_program_folder(std::string_view command,
                                                const UnconfinedShell& folders,
                                                std::optional<std::string_view> work_dir);

// The "command" member of a JSON arguments text; empty when the text does not
// parse, is not an object, or the member is missing or not a string.
std::string command_argument(std::string_view arguments);

// True for a read-only command of the allow-list. Only one simple command
// counts: any of ; | & ` $( > < or a line break disqualifies it, since the
// prefix match alone would admit "ls; <anything>".
bool is_allowlisted_command(std::string_view command);

}  // namespace fw
