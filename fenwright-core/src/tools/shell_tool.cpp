// bash: one command of the model's through /bin/bash -c, in the shell's
// sandbox (tools/shell_sandbox.h) when it holds, in its own process group,
// with the credentials and the session's service variables removed from its
// environment. A keeper holds that group, so the command and what it
// started in the group end with the program even when the program is
// killed; confined, the keeper joins the sandbox's namespaces and starts the
// command inside, in the keeper's group.
#include <fmt/format.h>

#include "base/process.h"
#include "base/utf8.h"
#include "tools/internal.h"
#include "tools/shell_sandbox.h"

namespace fw {

namespace {

constexpr const char* kSpawnFailed = "启动命令失败: {}";
constexpr const char* kTimedOut = "命令超时（{}s）";
constexpr const char* kRunFailed = "命令执行失败: {}";
constexpr const char* kCancelled = "命令已取消";
constexpr const char* kStderrHeading = "[stderr]\n";
constexpr const char* kExitLine = "\n[exit code: {}]";
constexpr const char* kCutNotice = "\n...（输出过大，已截断）";
constexpr const char* kPipeReadError = "pipe read error";

// The result keeps at most kBashResultLimit bytes, and decoding never makes a
// text shorter, so a few bytes past the limit (for the character that
// straddles it) are all that is worth keeping of either stream.
constexpr std::size_t kStreamKeep = kBashResultLimit + 8;

Millis scaled_timeout(std::uint64_t seconds, Millis second) {
  if (second.count() <= 0) return Millis{0};
  const auto unit = static_cast<std::uint64_t>(second.count());
  if (seconds > static_cast<std::uint64_t>(kForever.count()) / unit) return kForever;
  return Millis{static_cast<Millis::rep>(seconds * unit)};
}

}  // namespace

std::string shell_output_text(std::string_view out, std::string_view err, int exit_code) {
  std::string text = utf8::decode_lossy(out);
  const std::string err_text = utf8::decode_lossy(err);
  if (!err_text.empty()) {
    if (!text.empty()) text += '\n';
    text += kStderrHeading;
    text += err_text;
  }
  text += fmt::format(kExitLine, exit_code);
  if (text.size() > kBashResultLimit) {
    std::string cut(utf8::cut_bytes(text, kBashResultLimit));
    cut += kCutNotice;
    return cut;
  }
  return text;
}

namespace tools_detail {

ToolOutcome bash_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token, const BuiltinToolsSettings& settings) {
  auto command = text_argument(args, "command");
  if (!command) return std::unexpected(missing_argument("command"));
  const std::uint64_t timeout = count_argument(args, "timeout").value_or(kBashDefaultTimeout);

  // A call abandoned before it started must not run the command at all.
  if (token.is_cancelled()) return std::unexpected(kCancelled);

  ShellSandbox& sandbox = shell_sandbox(settings);
  // A command that names a hidden folder is told why the folder looks
  // empty, whatever became of it.
  const auto noted = [&](ToolOutcome outcome) {
    const auto folder = named_program_folder(*command, sandbox.hidden_folders(), work_dir);
    if (!folder) return outcome;
    const std::string line = hidden_folder_line(*folder);
    if (outcome) return ToolOutcome(*outcome + line);
    return ToolOutcome(std::unexpected(outcome.error() + line));
  };
  const auto spawn_in = [&](const ShellLaunch& launch) {
    ProcessOptions opts;
    opts.argv = launch.argv;
    opts.confinement = launch.confinement;
    opts.env_remove = launch.env_remove;
    if (work_dir) opts.cwd = std::filesystem::path(*work_dir);
    opts.remove_credentials = true;
    // A desktop program has no console to read from.
    opts.in = Stdio::Null;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    opts.new_process_group = true;
    // A command typed into the terminal the program was started from would
    // run outside the sandbox once the program ends.
    opts.detach_terminal = true;
    opts.group_keeper = true;
    return Process::spawn(opts);
  };
  auto launch = sandbox.launch({"/bin/bash", "-c", *command});
  if (!launch) return noted(std::unexpected(fmt::format(kSpawnFailed, launch.error())));
  auto spawned = spawn_in(*launch);
  // The holder may end between the look at it and the command's start (its
  // pid namespace then takes no process): the next launch starts it again.
  if (!spawned && sandbox.ended(*launch)) {
    launch = sandbox.launch({"/bin/bash", "-c", *command});
    if (!launch) return noted(std::unexpected(fmt::format(kSpawnFailed, launch.error())));
    spawned = spawn_in(*launch);
  }
  if (!spawned) return noted(std::unexpected(fmt::format(kSpawnFailed, spawned.error())));
  Process& child = **spawned;

  const auto deadline = deadline_in(scaled_timeout(timeout, settings.bash_second));
  CapturedOutput captured;
  ReadStatus status = child.capture(captured, kStreamKeep, kStreamKeep, deadline, token);
  std::optional<int> code;
  if (status == ReadStatus::Eof) code = child.wait(deadline, token);
  if (!code) {
    // Whatever is left of the command (background children included) must not
    // go on changing files after the model has been told it stopped.
    child.kill_group();
    if (status == ReadStatus::Error)
      return noted(std::unexpected(fmt::format(kRunFailed, kPipeReadError)));
    if (token.is_cancelled()) return noted(std::unexpected(kCancelled));
    return noted(std::unexpected(fmt::format(kTimedOut, timeout)));
  }
  return noted(shell_output_text(captured.out, captured.err, *code));
}

}  // namespace tools_detail

}  // namespace fw
