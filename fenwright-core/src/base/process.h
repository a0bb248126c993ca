// Child processes from an argv (no shell). Each child may get its own process
// group; kill_group() ends the group. A child stays unreaped (a zombie, which
// keeps its pid and group id from being handed to another process) until its
// Process goes, so a signal to its group never reaches a stranger; the
// destructor kills a child that is still running and reaps it, detach() hands
// it to the background reaper instead. Pipe reads and writes never block past
// their deadline or a cancelled token. The first spawn makes the program
// ignore SIGPIPE, so writing to a child that is gone fails instead of killing
// the program; the children get SIGPIPE back at its default. Every child is
// forked by one thread that lives as long as the program, so a parent-death
// signal fires when the program ends, not when the thread that asked for the
// child does. The program's children as a whole (the table of them, the
// background reaper, their end at the program's exit) are children.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/wait.h"

namespace fw {

// Credentials that no child of the program inherits unless it is started
// with remove_credentials = false.
inline constexpr const char* kCredentialEnvVars[] = {"CORVANE_KEY", "HV_USER_TOKEN"};

// For the start of the program, before it starts any thread: keeps the
// values of kCredentialEnvVars for credential_value, takes them out of the
// environment and overwrites their bytes in the process's original
// environment block (what /proc/<pid>/environ shows: unsetenv alone leaves
// them there), and marks the process not dumpable, so that no other process
// of the same user (a child included) can read its /proc/<pid>/environ or its
// memory without CAP_SYS_PTRACE. Both hold for the group keepers too (forks
// that do not exec); a program a child execs is dumpable again. The error
// says what could not be done; the values are taken in any case. Once only:
// a second call changes nothing.
std::expected<void, std::string> take_credentials();

// A credential's value: the one take_credentials kept (nullopt when the
// variable was not set then), or, before it ran (a program that never calls
// it, tests), the environment's value now. Any thread.
std::optional<std::string> credential_value(std::string_view name);

enum class Stdio { Pipe, Inherit, Null };

// What a child gives up before its exec, for a sandbox of the caller's
// making (the shell's). With namespaces (descriptors of a sandbox's first
// process's /proc/<pid>/ns/user, mnt and pid; all three or none), the
// keeper joins them before it starts the child, so the child is a process
// of that pid namespace and sees that mount namespace (its working folder
// is looked up there), and the child then drops every capability the join
// gave it (the bounding set too). Either way the child sets
// no-new-privileges and installs `seccomp_filter` (a classic BPF program:
// struct sock_filter entries, as seccomp_export_bpf writes them) when it is
// not empty. A failure of any of it fails the spawn.
struct ChildConfinement {
  int user_ns = -1;
  int mount_ns = -1;
  int pid_ns = -1;
  std::string seccomp_filter;
  bool joins() const { return user_ns >= 0; }
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;
  bool inherit_env = true;
  // The child's environment: the program's own (when inherit_env), minus
  // env_remove (and kCredentialEnvVars when remove_credentials), then env_add
  // set on top (an explicitly added key is kept).
  std::map<std::string, std::string> env_add;
  std::vector<std::string> env_remove;
  // true: no kCredentialEnvVars in the child's environment. false: each one
  // that credential_value has is set in it explicitly (the program's own
  // environment no longer holds them once take_credentials ran), unless
  // env_remove or env_add names it.
  bool remove_credentials = true;
  // Descriptors of the program that the child keeps across exec, under the
  // same numbers (every other one above 2 is closed). The caller keeps them
  // open until spawn returns.
  std::vector<int> keep_fds;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  bool new_process_group = true;
  // PR_SET_PDEATHSIG(SIGKILL): the child dies with the program, even when the
  // program is killed. It reaches the child alone, not what the child starts.
  bool kill_on_parent_death = true;
  // A keeper process stands for the child: pid() names it, its exit status
  // is the child's and the child's group id is its pid. It makes the group,
  // starts the child in it and steps out into the program's own group, so it
  // outlives a kill of the group and reaps the child; when the program dies,
  // however it dies, it SIGKILLs the whole group. Otherwise it only waits:
  // signals to the group reach the child as before. Implies
  // new_process_group. A process that leaves the group (setsid) is out of
  // the keeper's reach. The keeper is a forked copy of the program that does
  // not exec ("group-keeper" in process lists): it costs its page tables, and
  // the pages the program writes while it lives are copied.
  bool group_keeper = false;
  // The child gives up the controlling terminal it would inherit from the
  // program (one started from a terminal), before it runs anything: then
  // nothing it starts can open /dev/tty or type into that terminal
  // (TIOCSTI), which the user's shell would read once the program ends. The
  // terminal is left as it is for the program and its other children.
  bool detach_terminal = false;
  // Joining namespaces needs group_keeper (the keeper joins, the child is
  // started inside).
  std::optional<ChildConfinement> confinement;
};

// Exit status as a signed 32-bit code. A child killed by signal N gives
// 128 + N (the shell's convention).
inline constexpr int kSignalExitBase = 128;

struct CapturedOutput {
  std::string out;
  std::string err;
  bool out_truncated = false;  // more was read (and dropped) past the cap
  bool err_truncated = false;
};

enum class ReadStatus { Data, Eof, TimedOut, Cancelled, Error };

// How a write to a child's stdin ended: Ready when every byte went out, Gone
// when the pipe failed (error holds the code).
struct WriteResult {
  WaitOutcome outcome = WaitOutcome::Ready;
  int error = 0;            // errno of a failed write (EPIPE when nothing moved)
  std::size_t written = 0;  // bytes the child got before the write ended
  explicit operator bool() const { return outcome == WaitOutcome::Ready; }
};

class Process {
 public:
  // Errors (program not found, not executable, working folder missing, ...)
  // read "cannot start <program>: <reason>".
  static std::expected<std::unique_ptr<Process>, std::string> spawn(const ProcessOptions& opts);
  ~Process();  // kills the group (when running) and reaps
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;

  // stdin: writes all bytes, waiting on a full pipe until the deadline or the
  // token (a child that stops reading cannot hold the caller for ever). A
  // broken pipe is an error (SIGPIPE is ignored); close ends the child's input.
  WriteResult write_stdin(std::string_view bytes, clock::MonoTime deadline,
                          const CancelToken& token);
  WriteResult write_stdin(std::string_view bytes) {
    return write_stdin(bytes, clock::MonoTime::max(), CancelToken::none());
  }
  void close_stdin();

  // Appends whatever is available from stdout / stderr (up to max bytes) to
  // out, waiting until the deadline or the token. Data when bytes were
  // appended; Eof once the stream has ended (or was not piped). Safe to call
  // from two threads, one per stream; write_stdin may run on a third, and
  // wait / try_wait / kill_group on any.
  ReadStatus read_stdout(std::string& out, std::size_t max, clock::MonoTime deadline,
                         const CancelToken& token);
  ReadStatus read_stderr(std::string& out, std::size_t max, clock::MonoTime deadline,
                         const CancelToken& token);

  // Reads stdout and stderr concurrently until both end (or the deadline /
  // token), keeping at most cap_out / cap_err bytes of each and draining the
  // rest. The status is Eof when both streams ended.
  ReadStatus capture(CapturedOutput& into, std::size_t cap_out, std::size_t cap_err,
                     clock::MonoTime deadline, const CancelToken& token);

  // Waits for the child to exit; nullopt on deadline or cancellation. The
  // child stays unreaped (see reap).
  std::optional<int> wait(clock::MonoTime deadline, const CancelToken& token);
  std::optional<int> try_wait();

  // Reaps the child once it has exited (nothing while it runs): for an owner
  // that will send its group nothing more and keeps this object a while
  // longer. Its pid and group id may then go to another process, so
  // kill_group and the program's exit leave it alone from then on.
  void reap();

  // SIGKILL to the whole group (or the child alone without a group), so
  // background grandchildren are ended too, even after the child has exited:
  // its zombie holds the group id until this object goes.
  void kill_group();

  // Gives up the child without killing it: the background reaper reaps it
  // when it exits, and end_all_children (children.h) still ends it. The
  // pipes stay open until this object is destroyed; wait, try_wait and
  // kill_group do nothing afterwards.
  void detach();

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with end_all_children while it runs
};

// Reads a stream line by line ("\n"-terminated; the "\n" and a trailing "\r"
// are not removed here). Used with Process::read_stdout / read_stderr.
class LineBuffer {
 public:
  // Appends bytes; complete lines are returned by next_line().
  void feed(std::string_view bytes);
  std::optional<std::string> next_line();  // without the trailing "\n"
  std::string take_rest();                 // an unterminated last line
  // Bytes of the line not yet ended (once next_line() has given nothing).
  std::size_t unfinished_bytes() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet returned
  std::size_t scan_ = 0;   // bytes before this hold no "\n" past start_
};

}  // namespace fw
