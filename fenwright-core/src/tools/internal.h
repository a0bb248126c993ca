// The individual builtin tools, dispatched by execute_builtin_tool.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The program's name (its folder under the home is config_path's, ".corvane")
// and the files there that hold keys: the configuration (the key in use) and
// the custom providers (every other provider's key). The copies kept of an
// unreadable one ("{name}.bad", "{name}.bad.{n}") hold the same keys.
inline constexpr std::string_view kProgramName = "corvane";
inline constexpr std::array<std::string_view, 2> kProgramKeyFiles{
    "config.toml",
    "custom_providers.json",
};

// The classifier's secret test on a path or command text.
bool is_secret_target(std::string_view target);

// The program's key files as they are at one moment (each call of a path tool
// takes its own look), to judge what a path tool opens or writes by the file
// itself rather than by its name: one of the key files or kept copies (same
// device and inode, so a hard link counts), a process's environ or mem under
// any /proc, or a file whose real path the classifier's secret test refuses.
class SecretFiles {
 public:
  static SecretFiles now();
  // The file open at fd (any descriptor, O_PATH included).
  bool holds_open(int fd) const;
  // Entry `name` of the open folder `folder`, which a write would create or
  // replace: a key file's name in the program's folder, a process's environ
  // or mem, a secret real path, or an existing file that holds_open refuses.
  bool holds_entry(int folder, const std::string& name) const;

 private:
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  std::optional<FileId> folder_;
  std::vector<FileId> files_;
};

// Whether path tool `tool` (read, ocr, edit, write) would open or write a
// secret file at `path` (already joined with the working folder), judged as
// the tool judges it, without opening anything for reading or writing.
bool opens_secret_file(std::string_view tool, const std::string& path);

// A file tool's failure: the text to report, or a refusal of a secret file
// (answered with kSecretFileRefused).
struct FileFailure {
  std::string text;
  bool refused = false;
};
// "权限拒绝：{tool} 工具不允许访问受保护的文件".
std::string secret_file_refusal(std::string_view tool);

// The whole of a regular file that a model chose (fs::read_regular_file's
// rules), refused when the opened file is a secret.
std::expected<std::string, FileFailure> read_chosen_file(const std::string& path);

// The sandbox bash runs in: the settings' own, else the program's.
ShellSandbox& shell_sandbox(const BuiltinToolsSettings& settings);

}  // namespace fw::tools_detail
