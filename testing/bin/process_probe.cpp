// A small program that starts children through fw::Process, for the tests of
// what happens to them when their parent ends. Every file it writes is
// written whole (a temporary file renamed into place).
//
//   process_probe hold <dir> <group-script> <plain-script>
//     From a worker thread that ends at once, starts /bin/bash -c
//     <group-script> with a group keeper (as the shell tool does) and
//     /bin/sh -c <plain-script> as a plain child (as a capability server is
//     started), writes <dir>/ready and then waits to be killed.
//
//   process_probe reuse <exit|kill> <dir>
//   process_probe stranger <dir>
//     Whether a group id that a child's exit frees is signalled afterwards.
//     Both run in one private pid namespace (so pids can be chosen), "reuse"
//     and "stranger" side by side, neither the other's ancestor. "reuse"
//     starts a child in a group of its own and writes its pid to
//     <dir>/leader; "exit" then ends its children with end_all_children
//     (another child deaf to SIGTERM keeps the grace going), "kill" waits
//     for the child and then kills its group; then it writes <dir>/done.
//     "stranger" waits until that pid is free, takes it (ns_last_pid) for a
//     process of a session and group of its own, and writes <dir>/verdict:
//     "stranger alive with pid N" once "reuse" is done and the stranger was
//     not hit, or "stranger killed by signal S" (and how long after the pid
//     was freed). "reuse" prints the verdict.
//
//   process_probe secrets
//     Started with CORVANE_KEY and HV_USER_TOKEN set (and as a user without
//     capabilities: a root reader's CAP_SYS_PTRACE, or a root target's
//     capabilities, would decide the reads instead), takes the credentials
//     as the program's start does (fw::take_credentials), then looks at
//     itself from outside and prints one line per look, "<look>|<exit
//     status>|<output>" (NULs and line ends of the output as blanks): "own"
//     its own environment block, as /proc/<pid>/environ shows it; "child" and "child-mem" a child
//     reading the probe's environ and opening its memory; "shell" a shell under a group keeper
//     reading the keeper's environ; "sibling" a child reading another child's environ (which is
//     readable: the reader could read what it was not refused); "inherits" and "plain" the two
//     values in the environment of a child that is to inherit them and of one started with the
//     defaults.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "base/children.h"
#include "base/process.h"
// Relative: the fake programs link only fw_base, not the test helpers' library.
#include "../eventually.h"
#include "../read_file.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

constexpr auto kPatience = 20s;

void put(const fsys::path& file, const std::string& text) {
  const fsys::path tmp = file.string() + ".tmp";
  std::ofstream(tmp) << text;
  fsys::rename(tmp, file);
}

using fw::testing::read_file;

// Waits until `holds` or the patience is over.
template <typename F>
bool wait_for(F&& holds, std::chrono::milliseconds slice = 1ms) {
  return fw::testing::eventually(std::forward<F>(holds), kPatience, slice);
}

// The state letter of /proc/<pid>/stat, 0 when there is no such process.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

std::unique_ptr<fw::Process> start(fw::ProcessOptions o) {
  auto p = fw::Process::spawn(o);
  if (!p) {
    std::fprintf(stderr, "process_probe: %s\n", p.error().c_str());
    std::exit(2);
  }
  return std::move(*p);
}

int hold(const fsys::path& dir, const std::string& group_script, const std::string& plain_script) {
  std::unique_ptr<fw::Process> group, plain;
  std::thread worker([&] {
    group = start({.argv = {"/bin/bash", "-c", group_script},
                   .out = fw::Stdio::Null,
                   .err = fw::Stdio::Null,
                   .group_keeper = true});
    plain = start(
        {.argv = {"/bin/sh", "-c", plain_script}, .out = fw::Stdio::Null, .err = fw::Stdio::Null});
  });
  worker.join();
  put(dir / "ready", "ready\n");
  for (;;) ::pause();
}

int reuse(const std::string& mode, const fsys::path& dir) {
  std::unique_ptr<fw::Process> leader;
  std::unique_ptr<fw::Process> deaf;
  if (mode == "exit") {
    leader = start({.argv = {"/bin/sleep", "30"}});
    deaf = start({.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}});
    std::string out;
    while (out.find('\n') == std::string::npos &&
           deaf->read_stdout(out, 64, fw::deadline_in(10s), fw::CancelToken::none()) ==
               fw::ReadStatus::Data) {
    }
    put(dir / "leader", std::to_string(leader->pid()));
    fw::end_all_children(fw::Millis(1500));
  } else {
    leader = start({.argv = {"/bin/sh", "-c", "exit 0"}});
    (void)leader->wait(fw::deadline_in(10s), fw::CancelToken::none());
    const pid_t pid = leader->pid();
    put(dir / "leader", std::to_string(pid));
    // Either the pid is still held (the child's zombie) or the stranger has
    // taken it by now.
    wait_for([&] { return state_of(pid) == 'Z' || fsys::exists(dir / "taken"); });
    leader->kill_group();
  }
  put(dir / "done", "done\n");
  leader.reset();
  deaf.reset();
  if (!wait_for([&] { return fsys::exists(dir / "verdict"); }, 10ms)) {
    std::puts("no verdict");
    return 1;
  }
  std::puts(read_file(dir / "verdict").c_str());
  return 0;
}

int stranger(const fsys::path& dir) {
  if (!wait_for([&] { return fsys::exists(dir / "leader"); })) return 1;
  const pid_t leader = std::stoi(read_file(dir / "leader"));
  if (!wait_for([&] { return state_of(leader) == 0; })) {
    put(dir / "verdict", "the pid was never freed");
    return 1;
  }
  const auto freed = Clock::now();
  std::ofstream("/proc/sys/kernel/ns_last_pid") << leader - 1;
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // a session and a group of its own, whose id is its pid
    ::close(ready[1]);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Its group exists once it has let go of the pipe.
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (pid != leader) {
    ::kill(pid, SIGKILL);
    put(dir / "verdict", "the pid went to another process: " + std::to_string(pid));
    return 1;
  }
  put(dir / "taken", "taken\n");
  // Watched until "reuse" is done, and a little longer: a signal sent before
  // "done" has ended the stranger well within that.
  int st = 0;
  std::optional<Clock::time_point> died, done;
  const auto give_up = Clock::now() + kPatience;
  while (Clock::now() < give_up) {
    if (!died && ::waitpid(pid, &st, WNOHANG) == pid) died = Clock::now();
    if (!done && fsys::exists(dir / "done")) done = Clock::now();
    if (done && (died || Clock::now() > *done + 500ms)) break;
    std::this_thread::sleep_for(1ms);
  }
  std::string verdict;
  if (died && WIFSIGNALED(st)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*died - freed).count();
    verdict = "stranger killed by signal " + std::to_string(WTERMSIG(st)) + ", " +
              std::to_string(ms) + " ms after the pid was freed";
  } else if (died) {
    verdict = "stranger ended on its own";
  } else {
    verdict = "stranger alive with pid " + std::to_string(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  put(dir / "verdict", verdict);
  return 0;
}

}  // namespace

// One look: the child's exit status and what it wrote, NULs and line ends
// as blanks.
std::string look(fw::ProcessOptions o) {
  o.out = fw::Stdio::Pipe;
  o.err = fw::Stdio::Pipe;
  auto p = fw::Process::spawn(o);
  if (!p) return "-1|" + p.error();
  fw::CapturedOutput out;
  (*p)->capture(out, 1 << 16, 1 << 16, fw::deadline_in(kPatience), fw::CancelToken::none());
  const auto code = (*p)->wait(fw::deadline_in(kPatience), fw::CancelToken::none());
  std::string text = out.out + out.err;
  for (char& c : text) {
    if (c == '\0' || c == '\n') c = ' ';
  }
  return std::to_string(code.value_or(-1)) + "|" + text;
}

int secrets() {
  const auto taken = fw::take_credentials();
  if (!taken) std::printf("taken|1|%s\n", taken.error().c_str());
  const std::string self = std::to_string(::getpid());
  // What /proc/<pid>/environ shows is the memory between env_start and
  // env_end (stat fields 50 and 51); the file itself is root's once the
  // process is not dumpable, so the probe reads the memory.
  std::string own;
  {
    const std::string stat = read_file("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uintptr_t start = 0, end = 0;
    for (int n = 3; fields >> field && n <= 51; ++n) {
      if (n == 50) start = std::stoull(field);
      if (n == 51) end = std::stoull(field);
    }
    if (start != 0 && end > start) own.assign(reinterpret_cast<const char*>(start), end - start);
  }
  for (char& c : own) {
    if (c == '\0') c = ' ';
  }
  std::printf("own|0|%s\n", own.c_str());
  std::printf("child|%s\n", look({.argv = {"cat", "/proc/" + self + "/environ"}}).c_str());
  std::printf("child-mem|%s\n",
              look({.argv = {"sh", "-c", "exec 3< /proc/" + self + "/mem"}}).c_str());
  std::printf(
      "shell|%s\n",
      look({.argv = {"/bin/bash", "-c", "cat /proc/$PPID/environ"}, .group_keeper = true}).c_str());
  auto other = fw::Process::spawn({.argv = {"sleep", "30"}});
  if (other) {
    std::printf(
        "sibling|%s\n",
        look({.argv = {"cat", "/proc/" + std::to_string((*other)->pid()) + "/environ"}}).c_str());
  }
  const std::string values = "echo \"${CORVANE_KEY-unset} ${HV_USER_TOKEN-unset}\"";
  std::printf("inherits|%s\n",
              look({.argv = {"sh", "-c", values}, .remove_credentials = false}).c_str());
  std::printf("plain|%s\n", look({.argv = {"sh", "-c", values}}).c_str());
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "secrets" && argc == 2) return secrets();
  if (mode == "hold" && argc == 5) return hold(argv[2], argv[3], argv[4]);
  if (mode == "reuse" && argc == 4) return reuse(argv[2], argv[3]);
  if (mode == "stranger" && argc == 3) return stranger(argv[2]);
  std::fprintf(stderr,
               "usage: process_probe hold <dir> <group-script> <plain-script>\n"
               "       process_probe reuse <exit|kill> <dir>\n"
               "       process_probe stranger <dir>\n"
               "       process_probe secrets\n");
  return 2;
}
