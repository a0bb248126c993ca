// The sandbox the bash tool's commands run in, so that what the model runs
// can neither see the program's folders (its keys, store, transcripts and
// node) nor change what runs later outside it, nor ask a service outside to
// run something for it. One long-lived bubblewrap "holder" per sandbox
// makes a user, a pid and a mount namespace; it starts at the first bash
// call and ends with the sandbox (for the program's sandbox: with the
// program, also when the program is killed, as its parent-death signal ends
// it). In its mounts every hidden place is an empty read-only folder (but
// for one note saying what it is), every read-only place (the capability
// folder, the program's own folder, the places through which something runs
// later: tools/program_places.h) is read-only, the display's authority file
// reads empty, and /proc is the pid namespace's own, so a command sees only
// the sandbox's processes. Each call joins those three namespaces from the
// forked child (no further bwrap, no mount work per call), gives up every
// capability, may gain no privilege (setuid programs), and runs under a
// seccomp filter that refuses Unix-domain sockets and io_uring, so no
// session bus, terminal multiplexer, display, agent or container socket
// outside takes orders from it; the variables naming those services are not
// passed on. The rest of the file system, the working folder, the network
// and the user's files are as outside. A job a call leaves running (nohup,
// setsid) lives in the holder's pid namespace: it runs on into the next
// call and ends when the holder does.
//
// The bwrap run is found once, when the sandbox is made (at start-up for
// the program's), among the system's folders, never on PATH, and must be
// owned by root and changeable by root alone all the way down from "/"; a
// restart of the holder runs that same file, refused when it has changed.
//
// Where no such bwrap is found or it cannot make its namespaces, calls run
// without namespaces (still under the filter, without the variables),
// unconfined_shell() tells the action-safety classifier to apply its
// fallback rule, and take_notice() gives the user's notice once.
//
// Thread rules: any thread. One lock serialises the holder's start (held
// while the holder starts, up to start_limit, so that calls arriving
// meanwhile wait for that one start) and the reads of its state.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/wait.h"
#include "tools/program_places.h"
#include "tools/risk.h"

namespace fw {

// The window's notice when commands run without the sandbox; the reason
// fills the braces.
inline constexpr std::string_view kUnconfinedShellNotice =
    "⚠️ 命令没有在沙箱中运行（{}）：模型运行的命令可以读到本程序的密钥和对话记录。"
    "安装 bubblewrap（Debian：apt install bubblewrap）即可关闭这个缺口。";

// The variables that name a service of the user's session (a display, the
// session bus, an ssh agent, a terminal multiplexer): not passed to
// commands.
inline constexpr std::array<std::string_view, 7> kSessionServiceVariables{
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "SSH_AUTH_SOCK", "TMUX", "STY",
};

// The note left in each hidden folder inside the sandbox.
inline constexpr std::string_view kHiddenFolderNoteFile =
    "这是本程序自己的文件夹-对命令隐藏.txt";

struct ShellSandboxSettings {
  // For tests: the sandbox program, a file used as it is (still pinned:
  // a restart refuses it once changed). Unset: the system's bwrap.
  std::optional<std::string> bwrap;
  // The places commands must not see or change. Unset: program_places()
  // when the holder starts.
  std::optional<std::vector<ProgramPlace>> places;
  // How long the holder may take to report its namespaces.
  Millis start_limit{10'000};
};

// How one command starts: its argv, what the child gives up (the
// namespaces it joins when confined, the filter always), the variables it
// does not get, and what keeps the namespace descriptors open until the
// child has started.
struct ShellLaunch {
  std::vector<std::string> argv;
  std::optional<ChildConfinement> confinement;
  std::vector<std::string> env_remove;
  std::shared_ptr<const void> hold;
};

class ShellSandbox {
 public:
  explicit ShellSandbox(ShellSandboxSettings settings = {});
  // Ends the holder, and with it every process left in its namespaces.
  ~ShellSandbox();
  ShellSandbox(const ShellSandbox&) = delete;
  ShellSandbox& operator=(const ShellSandbox&) = delete;

  // Whether commands run confined; the first call starts the holder and
  // decides it for the sandbox's life.
  bool confined();
  // What the classifier's fallback rule needs: nullopt while confined.
  std::optional<UnconfinedShell> unconfined_shell();
  // The home and the hidden folders (as given and as resolved), confined
  // or not: what the note about a hidden folder looks for in a command.
  UnconfinedShell hidden_folders();
  // Once per sandbox, when commands run unconfined: the user's notice
  // (kUnconfinedShellNotice with the reason). Decides like confined().
  std::optional<std::string> take_notice();
  // The launch of `command` (a shell's argv). Confined: a holder that has
  // ended is started again first; the error says why that failed (the
  // command is then not run at all).
  std::expected<ShellLaunch, std::string> launch(std::vector<std::string> command);
  // Whether the holder `launch` joins has ended since: a command that could
  // not start in it is launched once more (the holder is started again).
  bool ended(const ShellLaunch& launch);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's sandbox, made at its first use (or by
// configure_program_shell_sandbox) and never destroyed: the program's exit
// (end_all_children) ends its holder.
std::shared_ptr<ShellSandbox> program_shell_sandbox();
// Makes the program's sandbox with these settings, at start-up (before the
// first bash call; a sandbox already made keeps its own): its bwrap is
// found now.
void configure_program_shell_sandbox(ShellSandboxSettings settings);

}  // namespace fw
