// Child processes from an argv (no shell). Each child may get its own process
// group; kill_group() ends the group; every child is reaped (the destructor
// kills and reaps a child that is still running, detach() hands it to a
// background reaper instead). Pipe reads and writes never block past their deadline or a
// cancelled token. The first spawn makes the program ignore SIGPIPE, so
// writing to a child that is gone fails instead of killing the program; the
// children get SIGPIPE back at its default. Every child is known to the
// program until its Process goes, so end_all_children() can end those still
// running before the program leaves.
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

// Credentials that no child of the program inherits.
inline constexpr const char* kCredentialEnvVars[] = {"CORVANE_KEY", "HV_USER_TOKEN"};

enum class Stdio { Pipe, Inherit, Null };

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;
  bool inherit_env = true;
  // The child's environment: the program's own (when inherit_env), minus
  // env_remove (and kCredentialEnvVars when remove_credentials), then env_add
  // set on top (an explicitly added key is kept).
  std::map<std::string, std::string> env_add;
  std::vector<std::string> env_remove;
  bool remove_credentials = true;  // drop kCredentialEnvVars from the child's environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  bool new_process_group = true;
  // PR_SET_PDEATHSIG(SIGKILL). Linux sends it when the *thread* that spawned
  // the child ends, so spawn such children from a long-lived thread.
  bool kill_on_parent_death = false;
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

  // Waits for the child to exit; nullopt on deadline or cancellation.
  std::optional<int> wait(clock::MonoTime deadline, const CancelToken& token);
  std::optional<int> try_wait();

  // SIGKILL to the whole group (or the child alone without a group). The
  // group is signalled even after its leader has been reaped, so background
  // grandchildren are ended too.
  void kill_group();

  // Gives up the child without killing it: a background task reaps it when
  // it exits. The pipes stay open until this object is destroyed; wait,
  // try_wait and kill_group do nothing afterwards.
  void detach();

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with end_all_children while it runs
};

// For the program's exit: ends every child whose Process still exists and
// was not detached. SIGTERM to its group (or to it alone), up to `grace` for
// the children to exit, then SIGKILL to the same groups (grandchildren that
// outlived their leader included) and a short bounded reap. A child spawned
// while it runs is not included. Any thread; the table of children is locked
// only to copy it.
void end_all_children(Millis grace);

// The program's environment ("KEY=value" entries) without kCredentialEnvVars.
std::vector<std::string> scrubbed_environment();

// Reads a stream line by line ("\n"-terminated; the "\n" and a trailing "\r"
// are not removed here). Used with Process::read_stdout / read_stderr.
class LineBuffer {
 public:
  // Appends bytes; complete lines are returned by next_line().
  void feed(std::string_view bytes);
  std::optional<std::string> next_line();  // without the trailing "\n"
  std::string take_rest();                 // an unterminated last line
 private:
  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet returned
  std::size_t scan_ = 0;   // bytes before this hold no "\n" past start_
};

}  // namespace fw
