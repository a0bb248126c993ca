// The builtin tools (read, write, edit, bash, webfetch, image_gen, ocr) behind
// the ToolExecutor interface. execute() blocks the calling task; every wait
// inside (the bash child, HTTP) ends early when the token is cancelled, and a
// cancelled or timed-out bash command has its whole process group killed.
// BuiltinTools holds only its settings: any number of calls may run at once
// on any threads, sharing nothing but the shell's sandbox
// (tools/shell_sandbox.h), which is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "base/wait.h"
#include "tools/risk.h"

namespace fw {

class ShellSandbox;

// Base address of the AI service (image generation, OCR); built in from the
// FW_AI_SERVICE_BASE build setting. Tests point BuiltinToolsSettings at a fake.
extern const std::string_view AI_SERVICE_BASE;

inline constexpr std::size_t kReadResultLimit = 100000;            // bytes
inline constexpr std::size_t kBashResultLimit = 50000;             // bytes
inline constexpr std::uint64_t kBashDefaultTimeout = 120;          // seconds
inline constexpr std::uint64_t kWebfetchDefaultMaxLength = 10000;  // bytes
inline constexpr std::size_t kWebfetchMaxBodyBytes = 32u << 20;
inline constexpr std::size_t kImageGenErrorBodyLimit = 200;  // bytes
inline constexpr std::size_t kEditPrefixLimit = 50;          // bytes

struct BuiltinToolsSettings {
  std::string ai_service_base{AI_SERVICE_BASE};
  // Length of one second of bash's `timeout` argument; tests shorten it.
  Millis bash_second{1000};
  Millis webfetch_timeout{30000};
  Millis image_gen_timeout{120000};
  Millis ocr_timeout{60000};
  std::size_t webfetch_max_body_bytes = kWebfetchMaxBodyBytes;
  // Where bash commands run (tools/shell_sandbox.h); null: the program's
  // sandbox, shared by every executor of the program.
  std::shared_ptr<ShellSandbox> shell_sandbox;
};

// A success text or an error text; both go back to the model.
using ToolOutcome = std::expected<std::string, std::string>;

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual ToolOutcome execute(std::string_view name, std::string_view arguments,
                              std::optional<std::string_view> work_dir,
                              const CancelToken& token) = 0;
  // For the classifier, before a bash call: nullopt when this executor's
  // bash runs sandboxed (or is not the builtin one), else what the fallback
  // rule must see. May start the sandbox (the first bash call does).
  virtual std::optional<UnconfinedShell> unconfined_shell() { return std::nullopt; }
  // Once per program run (per sandbox), what the user must be told about
  // where this executor's commands run: the notice that they run without
  // the shell's sandbox. May start the sandbox.
  virtual std::optional<std::string> take_notice() { return std::nullopt; }
  // The line that ends the refusal of a call (the classifier's) which names
  // one of the program's hidden folders, saying what the folder is; empty
  // for any other call.
  virtual std::string refusal_note(std::string_view /*name*/, std::string_view /*arguments*/,
                                   std::optional<std::string_view> /*work_dir*/) {
    return {};
  }
};

class BuiltinTools final : public ToolExecutor {
 public:
  BuiltinTools() = default;
  explicit BuiltinTools(BuiltinToolsSettings settings) : settings_(std::move(settings)) {}
  ToolOutcome execute(std::string_view name, std::string_view arguments,
                      std::optional<std::string_view> work_dir, const CancelToken& token) override;
  std::optional<UnconfinedShell> unconfined_shell() override;
  std::optional<std::string> take_notice() override;
  std::string refusal_note(std::string_view name, std::string_view arguments,
                           std::optional<std::string_view> work_dir) override;

 private:
  BuiltinToolsSettings settings_;
};

// Parses the arguments (anything that is not one JSON value becomes {}) and
// runs the named tool; other names give "未知工具: {name}".
ToolOutcome execute_builtin_tool(std::string_view name, std::string_view arguments,
                                 std::optional<std::string_view> work_dir, const CancelToken& token,
                                 const BuiltinToolsSettings& settings = {});

// Argument rules: a text counts only as a JSON string, a count only as a
// non-negative integer that fits in 64 bits; keys only at the top level.
std::optional<std::string> text_argument(const json& args, std::string_view key);
std::optional<std::uint64_t> count_argument(const json& args, std::string_view key);

// An absolute path, or any path without a working folder, is used as it is;
// otherwise it is joined to the working folder.
std::string resolve_tool_path(std::string_view path, std::optional<std::string_view> work_dir);

// Replaces the first n non-overlapping occurrences of pattern, left to right.
// An empty pattern matches at every character boundary.
std::string str_replacen(std::string_view text, std::string_view pattern,
                         std::string_view replacement, std::size_t n);

// Drops everything between "<" and ">" (and both signs), then collapses white
// space runs to single blanks.
std::string html_to_text(std::string_view html);

// The shell tool's success text from the raw output and the exit code: stdout,
// a "[stderr]" section when stderr is not empty, the exit-code line, then the
// 50000-byte cut.
std::string shell_output_text(std::string_view out, std::string_view err, int exit_code);

}  // namespace fw
