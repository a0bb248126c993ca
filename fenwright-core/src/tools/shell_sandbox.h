// The sandbox the bash tool's commands run in, so that what the model runs
// cannot see the program's folder (its keys, store and transcripts) nor reach
// it through another process. One long-lived bubblewrap "holder" per sandbox
// owns a user and a pid namespace; it starts at the first bash call and ends
// with the sandbox (for the program's sandbox: with the program, also when the
// program is killed, as its parent-death signal ends it). Each call is a
// further bwrap that joins those two namespaces and makes a mount namespace of
// its own, in which every hidden folder is an empty read-only folder and /proc
// is the pid namespace's own, so the call sees only the sandbox's processes
// (the holder and the calls, running or left behind). The rest of the file
// system, the working folder, the network and the user's files are as
// outside; the commands keep no capabilities, and setuid programs do not
// raise privileges. A job a call leaves running (nohup, setsid) lives in the
// holder's pid namespace: it runs on into the next call and ends when the
// holder does.
//
// Where bwrap is missing or cannot make its namespaces, calls run as they
// are and unconfined_shell() tells the action-safety classifier to apply its
// fallback rule. Which of the two holds is logged once, at the first call.
//
// Thread rules: any thread. One lock serialises the holder's start (held
// while the holder starts, up to start_limit, so that calls arriving
// meanwhile wait for that one start) and the reads of its state.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/wait.h"
#include "tools/risk.h"

namespace fw {

struct ShellSandboxSettings {
  // The sandbox program; a name without "/" is looked up on PATH when the
  // holder starts.
  std::string bwrap = "bwrap";
  // The folders hidden from the shell, each at its resolved path (one that
  // does not exist when the holder starts is not hidden). Empty: the
  // program's folder, <HOME, else USERPROFILE>/.corvane.
  std::vector<std::filesystem::path> hidden_folders;
  // How long the holder may take to report its namespaces.
  Millis start_limit{10'000};
};

// How one command starts: its argv (the sandbox's command line in front when
// confined) and the descriptors the child must keep (the namespaces it
// joins), held open by `hold` until the child has started.
struct ShellLaunch {
  std::vector<std::string> argv;
  std::vector<int> keep_fds;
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
  // The launch of `command` (a shell's argv). Confined: a holder that has
  // ended is started again first; the error says why that failed (the
  // command is then not run at all).
  std::expected<ShellLaunch, std::string> launch(std::vector<std::string> command);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's sandbox, made at its first use with the settings of
// configure_program_shell_sandbox (else the defaults) and never destroyed:
// the program's exit (end_all_children) ends its holder.
std::shared_ptr<ShellSandbox> program_shell_sandbox();
// Settings for the program's sandbox; before the first bash call (a
// sandbox already made keeps its own).
void configure_program_shell_sandbox(ShellSandboxSettings settings);

}  // namespace fw
