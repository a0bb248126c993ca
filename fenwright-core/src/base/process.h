// Child processes from an argv (no shell). Each child may get its own process
// group; kill_group() ends the group; every child is reaped (the destructor
// kills and reaps a child that is still running). Pipe reads never block
// past their deadline or a cancelled token.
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
  std::map<std::string, std::string> env_add;
  std::vector<std::string> env_remove;
  bool remove_credentials = true;  // drop kCredentialEnvVars from the child's environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  bool new_process_group = true;
  bool kill_on_parent_death = false;  // PR_SET_PDEATHSIG(SIGKILL)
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

class Process {
 public:
  static std::expected<std::unique_ptr<Process>, std::string> spawn(const ProcessOptions& opts);
  ~Process();  // kills the group (when running) and reaps
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;

  // stdin: write all bytes (false on a broken pipe); close ends the child's input.
  bool write_stdin(std::string_view bytes);
  void close_stdin();

  // Reads whatever is available from stdout / stderr (up to max bytes),
  // waiting until the deadline or the token. Safe to call from two threads,
  // one per stream.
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

  // SIGKILL to the whole group (or the child alone without a group).
  void kill_group();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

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
  std::size_t start_ = 0;
};

}  // namespace fw
