#include "base/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/process_internal.h"
#include "base/task.h"

extern char** environ;

namespace fw {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

constexpr std::size_t kChunk = 64 * 1024;

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    if (sigaction(SIGPIPE, nullptr, &sa) != 0) return;
    // Leave a handler someone else installed alone.
    if ((sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL) return;
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

int exit_code_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return kSignalExitBase + WTERMSIG(st);
  return -1;
}

std::string_view env_key(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool is_credential(std::string_view key) {
  return std::any_of(std::begin(kCredentialEnvVars), std::end(kCredentialEnvVars),
                     [&](const char* c) { return key == c; });
}

// An eventfd that the token's cancel makes readable, so a poll() blocked on a
// pipe wakes at once. Made only when a wait would block.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    reg_.reset();  // no callback writes to fd_ once this returns
    fd_.reset();
  }
  bool armed() const { return armed_; }
  int fd() const { return fd_.fd; }
  void arm(const CancelToken& token) {
    if (armed_) return;
    armed_ = true;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_.fd < 0) return;
    int fd = fd_.fd;
    reg_ = token.on_cancel([fd] {
      std::uint64_t one = 1;
      if (::write(fd, &one, sizeof one) < 0) {
        // Counter full: it is readable already.
      }
    });
  }
  // The poll timeout to use next.
  int timeout(clock::MonoTime deadline) const {
    int t = poll_timeout(deadline);
    return fd_.fd >= 0 ? t : std::min(t, kFallbackSliceMs);
  }

 private:
  Fd fd_;
  bool armed_ = false;
  CancelRegistration reg_;
};

// One read of up to want bytes appended to out. 1: data, 0: end, -1: nothing
// now (EAGAIN/EINTR), -2: error.
int read_append(int fd, std::string& out, std::size_t want) {
  std::size_t old = out.size();
  out.resize(old + want);
  ssize_t r = ::read(fd, out.data() + old, want);
  out.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
  if (r > 0) return 1;
  if (r == 0) return 0;
  return (errno == EAGAIN || errno == EINTR) ? -1 : -2;
}

// Closes `fd` at the end of the stream.
ReadStatus read_stream(Fd& fd, std::string& out, std::size_t max, clock::MonoTime deadline,
                       const CancelToken& token) {
  if (fd.fd < 0) return ReadStatus::Eof;
  if (token.is_cancelled()) return ReadStatus::Cancelled;
  const std::size_t want = std::min(max == 0 ? kChunk : max, kChunk);
  Waker waker;
  int timeout = 0;  // the first poll only looks: data that is there wins over the deadline
  for (;;) {
    pollfd p[2] = {{fd.fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(p, waker.fd() >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return ReadStatus::Error;
    if (n > 0 && p[0].revents != 0) {
      int r = read_append(fd.fd, out, want);
      if (r == 1) return ReadStatus::Data;
      if (r == 0) {
        fd.reset();
        return ReadStatus::Eof;
      }
      if (r == -2) return ReadStatus::Error;
    }
    if (token.is_cancelled()) return ReadStatus::Cancelled;
    if (past(deadline)) return ReadStatus::TimedOut;
    waker.arm(token);
    timeout = waker.timeout(deadline);
  }
}

struct ChildPlan {
  std::vector<char*> argv;
  std::vector<int> keep_fds;  // open across exec
  std::vector<char*> envp;
  std::vector<const char*> candidates;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // child ends; -1 keeps the inherited descriptor
  int status_w = -1;
  bool group = false;
  bool pdeathsig = false;
  bool keeper = false;
  bool detach_terminal = false;
  // Confinement: namespaces the keeper joins (-1: none), whether the child
  // gives up its capabilities and privileges, and its seccomp program.
  int ns[3] = {-1, -1, -1};  // user, mount, pid: joined in this order
  bool confined = false;
  sock_fprog filter{0, nullptr};
  pid_t parent = 0;
  pid_t program_group = 0;
};

enum Stage : int {
  kStageExec = 1,
  kStageCwd,
  kStageStdio,
  kStageGroup,
  kStageDeathSignal,
  kStageKeeper,
  kStageJoin,
  kStageConfine
};

struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void child_fail(const ChildPlan& p, int stage, int err) {
  ChildFailure f{stage, err};
  if (::write(p.status_w, &f, sizeof f) < 0) {
    // The parent then sees the exit code alone.
  }
  ::_exit(127);
}

[[noreturn]] void exec_program(const ChildPlan& p) {
  // Nothing but 0-2 survives exec, whatever other code opened without
  // O_CLOEXEC (the status pipe stays open until exec succeeds).
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  for (int fd : p.keep_fds) ::fcntl(fd, F_SETFD, 0);

  int err = ENOENT;
  bool denied = false;
  for (const char* c : p.candidates) {
    if (c == nullptr) break;
    ::execve(c, p.argv.data(), p.envp.data());
    int e = errno;
    if (e == EACCES) {
      denied = true;
      continue;
    }
    if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
      err = e;
      continue;
    }
    err = e;
    denied = false;
    break;
  }
  child_fail(p, kStageExec, denied ? EACCES : err);
}

// The keeper once its child runs (every signal blocked): reaps the child and
// exits with its status. The parent-death signal is SIGTERM, told apart from
// a SIGTERM to the program's group by the parent being gone; then the
// command's group gets SIGKILL. Its id is the keeper's pid, which no other
// process can have while the keeper lives.
[[noreturn]] void keeper_wait(pid_t child, pid_t parent) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&wanted, &info);
    const bool orphaned = sig == SIGTERM && ::getppid() != parent;
    if (orphaned) ::kill(-::getpid(), SIGKILL);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(child, &st, orphaned ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == child) {
      if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
      if (WIFSIGNALED(st)) ::_exit(kSignalExitBase + WTERMSIG(st));
    } else if (r < 0) {
      ::_exit(127);
    }
  }
}

// The keeper's step into a sandbox's namespaces: the user namespace first
// (it gives the capabilities the other two joins need there), then its
// mounts (root and working folder become the namespace's) and its pid
// namespace, which takes the keeper's next child. Joining a namespace of
// our own user's making changes no id, so the parent-death signal stays;
// it is asked for again all the same, and the parent looked at once more.
void join_namespaces(const ChildPlan& p) {
  constexpr int kinds[3] = {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID};
  for (int i = 0; i < 3; ++i) {
    if (::setns(p.ns[i], kinds[i]) != 0) child_fail(p, kStageJoin, errno);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(p, kStageDeathSignal, errno);
  if (::getppid() != p.parent) ::_exit(127);
}

// The child's last steps before exec in a sandbox: every capability the
// join gave it goes (the bounding set first, while CAP_SETPCAP is still
// there, so an exec cannot give any back, root's included), then nothing it
// runs may gain privileges (setuid programs), then the seccomp program.
void give_up_privileges(const ChildPlan& p) {
  if (p.ns[0] >= 0) {
    for (int cap = 0; cap < 64; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        child_fail(p, kStageConfine, errno);
      }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
      child_fail(p, kStageConfine, errno);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) child_fail(p, kStageConfine, errno);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(p, kStageConfine, errno);
  if (p.filter.len > 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &p.filter) != 0) {
    child_fail(p, kStageConfine, errno);
  }
}

// Runs in the forked child: async-signal-safe calls only (no allocation).
[[noreturn]] void child_main(const ChildPlan& p) {
  // The keeper takes its signals with sigwaitinfo; its child gets an empty
  // mask before exec.
  sigset_t mask;
  if (p.keeper) {
    sigfillset(&mask);
  } else {
    sigemptyset(&mask);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);  // ignored dispositions survive exec

  if (p.group && ::setpgid(0, 0) != 0) child_fail(p, kStageGroup, errno);
  if (p.detach_terminal) {
    // Not a session leader (a child never is), so only this process loses
    // the terminal: the program's foreground group is not hung up. Without
    // a controlling terminal the open fails, and there is nothing to drop.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      (void)::ioctl(tty, TIOCNOTTY);
      ::close(tty);
    }
  }
  if (p.pdeathsig || p.keeper) {
    if (::prctl(PR_SET_PDEATHSIG, p.keeper ? SIGTERM : SIGKILL) != 0) {
      child_fail(p, kStageDeathSignal, errno);
    }
    // The parent may have died before the request took effect.
    if (::getppid() != p.parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (p.stdio[i] >= 0 && ::dup2(p.stdio[i], i) < 0) child_fail(p, kStageStdio, errno);
  }
  // Before the working folder: it is looked up in the sandbox's mounts.
  if (p.keeper && p.ns[0] >= 0) join_namespaces(p);
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_fail(p, kStageCwd, errno);
  if (p.keeper) {
    // The raw system call: fork() would run the program's fork handlers,
    // whose locks other threads may have held when the keeper was forked.
    const auto child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (child < 0) child_fail(p, kStageKeeper, errno);
    if (child == 0) {
      // In the keeper's group; the parent-death setting is not inherited.
      sigemptyset(&mask);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      if (p.confined) give_up_privileges(p);
      exec_program(p);
    }
    // Out of the command's group, so a kill of the group leaves the keeper
    // to reap the command; done before the status pipe closes, so the
    // parent never signals the group while the keeper is still in it.
    (void)::setpgid(0, p.program_group);
    // The keeper holds nothing of the program's: the pipes end when the
    // command's side closes them, and the status pipe when exec succeeded.
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
    ::prctl(PR_SET_NAME, "group-keeper");  // a copy of the program in process lists
    keeper_wait(child, p.parent);
  }
  if (p.confined) give_up_privileges(p);
  exec_program(p);
}

// "dir1:dir2" search list for a program name without "/".
std::string search_path(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (env_key(e) == "PATH") return e.substr(5);
  }
  if (const char* p = std::getenv("PATH")) return p;
  return "/usr/local/bin:/usr/bin:/bin";
}

// What the child keeps of the program's environment ("KEY=value" entries):
// nothing without inherit_env, else all but env_remove, the keys env_add sets
// anew and kCredentialEnvVars; without remove_credentials, those then come
// from credential_value (the values read at the start).
std::vector<std::string> inherited_environment(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (!opts.inherit_env) return env;
  auto named = [&](std::string_view key) {
    return opts.env_add.contains(std::string(key)) ||
           std::find(opts.env_remove.begin(), opts.env_remove.end(), key) != opts.env_remove.end();
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto key = env_key(entry);
    if (!named(key) && !is_credential(key)) env.emplace_back(entry);
  }
  if (!opts.remove_credentials) {
    for (const char* name : kCredentialEnvVars) {
      if (named(name)) continue;
      if (auto value = credential_value(name)) env.push_back(std::string(name) + "=" + *value);
    }
  }
  return env;
}

// The credentials take_credentials kept. Never destroyed.
struct KeptCredentials {
  std::mutex m;
  bool taken = false;
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

KeptCredentials& kept_credentials() {
  static auto* kept = new KeptCredentials();
  return *kept;
}

// Where the process's original environment block lies (env_start and
// env_end of /proc/self/stat, fields 50 and 51): what /proc/<pid>/environ
// shows. {0, 0} when it cannot be read.
std::pair<std::uintptr_t, std::uintptr_t> environment_block() {
  const Fd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return {0, 0};
  std::string text;
  for (;;) {
    if (read_append(fd.fd, text, 4096) != 1) break;
  }
  // The fields after the name in parentheses (which may hold anything)
  // begin with field 3.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return {0, 0};
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(paren + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  constexpr std::size_t kEnvStart = 50 - 3;
  if (fields.size() <= kEnvStart + 1) return {0, 0};
  auto number = [](std::string_view f) {
    std::uintptr_t v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return std::uintptr_t{0};
      v = v * 10 + static_cast<std::uintptr_t>(c - '0');
    }
    return v;
  };
  return {number(fields[kEnvStart]), number(fields[kEnvStart + 1])};
}

bool valid_env_name(std::string_view k) {
  return !k.empty() && k.find('=') == std::string_view::npos &&
         k.find('\0') == std::string_view::npos;
}

// Moves a descriptor to 3 or above so dup2 onto 0-2 never clobbers another
// child end.
bool lift_fd(Fd& f) {
  if (f.fd >= 3) return true;
  int n = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) return false;
  f.reset(n);
  return true;
}

int exit_code_of(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return si.si_status;
  if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) return kSignalExitBase + si.si_status;
  return -1;
}

// The exit code once the child has exited; the child stays unreaped (a
// zombie keeps its pid and group id). The caller holds wait_m.
std::optional<int> exit_status_locked(Process::Impl& c) {
  if (c.status || c.reaped) return c.status;
  siginfo_t si{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (r == 0 && si.si_pid == c.pid) {
    c.status = exit_code_of(si);
  } else if (r < 0) {
    // Reaped elsewhere (SIGCHLD ignored by someone): the code is lost.
    c.status = -1;
    c.reaped = true;
  }
  return c.status;
}

// Reaps the child; without `block` only one that has exited. The caller
// holds wait_m and sends the child's group nothing more.
void reap_locked(Process::Impl& c, bool block) {
  if (c.reaped) return;
  if (!block && !exit_status_locked(c)) return;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(c.pid, &st, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == c.pid) {
    if (!c.status) c.status = exit_code_of(st);
    c.reaped = true;
  } else if (r < 0) {
    if (!c.status) c.status = -1;
    c.reaped = true;
  }
}

// `sig` to the child's group, or to the child alone without one, while it
// is unreaped. A detached child is not its Process's to signal any more.
void signal_locked(Process::Impl& c, int sig) {
  if (c.detached || c.reaped) return;
  if (c.group) {
    ::killpg(c.pid, sig);
  } else {
    ::kill(c.pid, sig);
  }
}

// Forks every child, on a thread that lives as long as the program: Linux
// sends a child's parent-death signal when the thread that forked it ends,
// not the process. Never destroyed.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* s = new Spawner();
    return *s;
  }

  // fork() on the spawner thread; the child runs child_main(plan). The pid,
  // or the negated errno.
  pid_t fork_child(const ChildPlan& plan) {
    Job job{&plan};
    std::unique_lock l(m_);
    if (!started_) {
      try {
        spawn_task("fw-spawner", [this] { loop(); }).detach();
      } catch (const std::exception&) {
        return -EAGAIN;
      }
      started_ = true;
    }
    jobs_.push_back(&job);
    work_.notify_one();
    done_.wait(l, [&] { return job.done; });
    return job.pid;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    pid_t pid = 0;
    bool done = false;
  };

  [[noreturn]] void loop() {
    std::unique_lock l(m_);
    for (;;) {
      work_.wait(l, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      const pid_t pid = ::fork();
      if (pid == 0) child_main(*job->plan);
      const pid_t result = pid < 0 ? -errno : pid;
      l.lock();
      job->pid = result;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  bool started_ = false;
};

}  // namespace

void signal_child(Process::Impl& c, int sig) {
  std::lock_guard l(c.wait_m);
  signal_locked(c, sig);
}

bool has_exited(Process::Impl& c) {
  std::lock_guard l(c.wait_m);
  return c.detached || c.reaped || exit_status_locked(c).has_value();
}

bool reap_if_exited(Process::Impl& c) {
  std::lock_guard l(c.wait_m);
  if (!c.detached) reap_locked(c, false);
  return c.detached || c.reaped;
}

std::expected<void, std::string> take_credentials() {
  KeptCredentials& kept = kept_credentials();
  std::lock_guard l(kept.m);
  if (kept.taken) return {};
  kept.taken = true;
  std::string problems;
  const auto [block_start, block_end] = environment_block();
  if (block_end <= block_start) problems = "the environment block could not be found";
  for (const char* name : kCredentialEnvVars) {
    const char* value = std::getenv(name);
    kept.values[name] = value ? std::optional<std::string>(value) : std::nullopt;
    // Every entry of the name in the original block (an environment may
    // hold one twice); entries setenv made live elsewhere and are left to
    // the C library.
    std::vector<std::pair<char*, std::size_t>> originals;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (env_key(*e) != name) continue;
      const auto at = reinterpret_cast<std::uintptr_t>(*e);
      if (at >= block_start && at < block_end) originals.emplace_back(*e, std::strlen(*e));
    }
    ::unsetenv(name);
    for (auto [entry, size] : originals) {
      // volatile: the store must happen, though nothing reads the bytes again.
      volatile char* bytes = entry;
      for (std::size_t i = 0; i < size; ++i) bytes[i] = '\0';
    }
  }
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
    if (!problems.empty()) problems += "; ";
    problems += fmt::format("the process could not be made undumpable: {}", fs::errno_text(errno));
  }
  if (!problems.empty()) return std::unexpected(problems);
  return {};
}

std::optional<std::string> credential_value(std::string_view name) {
  KeptCredentials& kept = kept_credentials();
  {
    std::lock_guard l(kept.m);
    if (kept.taken) {
      const auto it = kept.values.find(name);
      return it == kept.values.end() ? std::nullopt : it->second;
    }
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::unique_ptr<Process>, std::string> Process::spawn(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) {
    return std::unexpected(std::string("cannot start a process: the command is empty"));
  }
  const std::string& prog = opts.argv[0];
  auto fail = [&](std::string_view what, int e) -> std::unexpected<std::string> {
    if (what.empty())
      return std::unexpected(fmt::format("cannot start {}: {}", prog, fs::errno_text(e)));
    return std::unexpected(fmt::format("cannot start {}: {}: {}", prog, what, fs::errno_text(e)));
  };
  for (const auto& a : opts.argv) {
    if (a.find('\0') != std::string::npos) return fail("argument holds a NUL byte", EINVAL);
  }
  for (int fd : opts.keep_fds) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) return fail(fmt::format("descriptor {}", fd), EBADF);
  }
  std::vector<sock_filter> filter;
  if (const auto& c = opts.confinement) {
    if (c->joins()) {
      if (!opts.group_keeper) return fail("a sandbox's namespaces need a group keeper", EINVAL);
      for (int fd : {c->user_ns, c->mount_ns, c->pid_ns}) {
        if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
          return fail(fmt::format("namespace descriptor {}", fd), EBADF);
        }
      }
    }
    if (c->seccomp_filter.size() % sizeof(sock_filter) != 0 ||
        c->seccomp_filter.size() / sizeof(sock_filter) > BPF_MAXINSNS) {
      return fail("seccomp filter", EINVAL);
    }
    filter.resize(c->seccomp_filter.size() / sizeof(sock_filter));
    if (!filter.empty()) std::memcpy(filter.data(), c->seccomp_filter.data(), c->seccomp_filter.size());
  }
  ignore_sigpipe_once();

  // Environment.
  std::vector<std::string> env = inherited_environment(opts);
  for (const auto& [k, v] : opts.env_add) {
    if (!valid_env_name(k) || v.find('\0') != std::string::npos) {
      return fail(fmt::format("invalid environment entry {}", k), EINVAL);
    }
    env.push_back(k + "=" + v);
  }

  // Program: a name without "/" is searched in PATH (the child's, else ours).
  std::vector<std::string> candidates;
  if (prog.find('/') != std::string::npos) {
    candidates.push_back(prog);
  } else {
    std::string path = search_path(env);
    std::size_t pos = 0;
    for (;;) {
      auto colon = path.find(':', pos);
      std::string dir = path.substr(pos, colon == std::string::npos ? colon : colon - pos);
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + prog);
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

  // Descriptors: parent ends non-blocking for reads, child ends at 3 or above.
  Fd parent_end[3], child_end[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", errno);
      Fd r(fds[0]), w(fds[1]);
      parent_end[i] = std::move(i == 0 ? w : r);
      child_end[i] = std::move(i == 0 ? r : w);
      // Our ends never block: reads and writes wait in poll() with a deadline.
      ::fcntl(parent_end[i].fd, F_SETFL, ::fcntl(parent_end[i].fd, F_GETFL) | O_NONBLOCK);
    } else if (modes[i] == Stdio::Null) {
      child_end[i].reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (child_end[i].fd < 0) return fail("/dev/null", errno);
    }
    if (child_end[i].fd >= 0 && !lift_fd(child_end[i])) return fail("dup", errno);
  }
  int st_fds[2];
  if (::pipe2(st_fds, O_CLOEXEC) != 0) return fail("pipe", errno);
  Fd status_r(st_fds[0]), status_w(st_fds[1]);
  if (!lift_fd(status_w)) return fail("dup", errno);

  // Everything the child needs is built before fork.
  ChildPlan plan;
  for (const auto& a : opts.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.keep_fds = opts.keep_fds;
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  plan.candidates.push_back(nullptr);
  plan.cwd = opts.cwd ? cwd.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_end[i].fd;
  plan.status_w = status_w.fd;
  const bool group = opts.new_process_group || opts.group_keeper;
  plan.group = group;
  plan.pdeathsig = opts.kill_on_parent_death;
  plan.keeper = opts.group_keeper;
  plan.detach_terminal = opts.detach_terminal;
  if (const auto& c = opts.confinement) {
    plan.confined = true;
    if (c->joins()) {
      plan.ns[0] = c->user_ns;
      plan.ns[1] = c->mount_ns;
      plan.ns[2] = c->pid_ns;
    }
    plan.filter.len = static_cast<unsigned short>(filter.size());
    plan.filter.filter = filter.data();
  }
  plan.parent = ::getpid();
  plan.program_group = ::getpgrp();

  // Until the child is in the table, the reaper must not take it for an
  // orphan (it may exit at once).
  const auto sweep = hold_off_orphan_sweep();
  const pid_t pid = Spawner::instance().fork_child(plan);
  if (pid < 0) return fail("fork", -pid);

  // Both sides set the group, so it exists before anyone signals it. A
  // keeper leaves the group it made, and has done so once its status pipe
  // has closed, which the read below waits for.
  if (group && !opts.group_keeper) ::setpgid(pid, pid);
  for (auto& c : child_end) c.reset();
  status_w.reset();

  ChildFailure f{};
  std::size_t got = 0;
  while (got < sizeof f) {
    ssize_t r = ::read(status_r.fd, reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof f) return fail("the child failed before exec", EIO);
    switch (f.stage) {
      case kStageCwd:
        return fail(fmt::format("working folder {}", cwd), f.err);
      case kStageStdio:
        return fail("standard streams", f.err);
      case kStageGroup:
        return fail("process group", f.err);
      case kStageDeathSignal:
        return fail("parent-death signal", f.err);
      case kStageKeeper:
        return fail("group keeper", f.err);
      case kStageJoin:
        return fail("joining the sandbox's namespaces", f.err);
      case kStageConfine:
        return fail("giving up privileges", f.err);
      default:
        return fail("", f.err);
    }
  }

  auto impl = std::make_shared<Impl>();
  impl->pid = pid;
  impl->group = group;
  impl->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (impl->pidfd.fd >= 0) ::fcntl(impl->pidfd.fd, F_SETFD, FD_CLOEXEC);
  impl->in_fd = std::move(parent_end[0]);
  impl->out_fd = std::move(parent_end[1]);
  impl->err_fd = std::move(parent_end[2]);
  register_child(impl);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  {
    // Reaped before it leaves the table, so the reaper never takes it for
    // an orphan; killed first when it still runs.
    std::lock_guard l(impl_->wait_m);
    if (!impl_->detached && !impl_->reaped) {
      if (!exit_status_locked(*impl_)) signal_locked(*impl_, SIGKILL);
      reap_locked(*impl_, true);
    }
  }
  unregister_child(*impl_);
  impl_->in_fd.reset();
  impl_->out_fd.reset();
  impl_->err_fd.reset();
}

int Process::pid() const {
  return impl_->pid;
}

WriteResult Process::write_stdin(std::string_view bytes, clock::MonoTime deadline,
                                 const CancelToken& token) {
  std::lock_guard l(impl_->in_m);
  WriteResult res;
  auto fail = [&](WaitOutcome st, int err) {
    res.outcome = st;
    res.error = err;
    return res;
  };
  if (impl_->in_fd.fd < 0) return fail(WaitOutcome::Gone, EPIPE);  // closed or never piped
  Waker waker;
  while (res.written < bytes.size()) {
    if (token.is_cancelled()) return fail(WaitOutcome::Cancelled, 0);
    std::string_view rest = bytes.substr(res.written);
    ssize_t r = ::write(impl_->in_fd.fd, rest.data(), rest.size());
    if (r > 0) {
      res.written += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return fail(WaitOutcome::Gone, EPIPE);  // no progress counts as a broken pipe
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(WaitOutcome::Gone, errno);  // EPIPE once the child is gone
    // The pipe is full: wait until it drains, the deadline or the token.
    if (past(deadline)) return fail(WaitOutcome::TimedOut, 0);
    waker.arm(token);
    pollfd p[2] = {{impl_->in_fd.fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
    if (::poll(p, waker.fd() >= 0 ? 2 : 1, waker.timeout(deadline)) < 0 && errno != EINTR) {
      return fail(WaitOutcome::Gone, errno);
    }
  }
  return res;
}

void Process::close_stdin() {
  std::lock_guard l(impl_->in_m);
  impl_->in_fd.reset();
}

ReadStatus Process::read_stdout(std::string& out, std::size_t max, clock::MonoTime deadline,
                                const CancelToken& token) {
  std::lock_guard l(impl_->out_m);
  return read_stream(impl_->out_fd, out, max, deadline, token);
}

ReadStatus Process::read_stderr(std::string& out, std::size_t max, clock::MonoTime deadline,
                                const CancelToken& token) {
  std::lock_guard l(impl_->err_m);
  return read_stream(impl_->err_fd, out, max, deadline, token);
}

ReadStatus Process::capture(CapturedOutput& into, std::size_t cap_out, std::size_t cap_err,
                            clock::MonoTime deadline, const CancelToken& token) {
  std::scoped_lock l(impl_->out_m, impl_->err_m);
  struct Stream {
    Fd& fd;  // closed at the end of its stream
    std::string& text;
    std::size_t cap;
    bool& truncated;
  };
  Stream streams[2] = {{impl_->out_fd, into.out, cap_out, into.out_truncated},
                       {impl_->err_fd, into.err, cap_err, into.err_truncated}};
  std::string drop;  // bytes past a cap are read here and thrown away
  Waker waker;
  int timeout = 0;
  for (;;) {
    if (streams[0].fd.fd < 0 && streams[1].fd.fd < 0) return ReadStatus::Eof;
    pollfd p[3] = {
        {streams[0].fd.fd, POLLIN, 0}, {streams[1].fd.fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(p, 3, timeout);  // negative descriptors are skipped
    if (n < 0 && errno != EINTR) return ReadStatus::Error;
    for (int i = 0; n > 0 && i < 2; ++i) {
      auto& s = streams[i];
      if (s.fd.fd < 0 || p[i].revents == 0) continue;
      int r;
      if (s.text.size() < s.cap) {
        r = read_append(s.fd.fd, s.text, std::min(kChunk, s.cap - s.text.size()));
      } else {
        drop.clear();
        r = read_append(s.fd.fd, drop, kChunk);
        if (r == 1) s.truncated = true;
      }
      if (r == 0) s.fd.reset();
      if (r == -2) return ReadStatus::Error;
    }
    if (streams[0].fd.fd < 0 && streams[1].fd.fd < 0) return ReadStatus::Eof;
    if (token.is_cancelled()) return ReadStatus::Cancelled;
    if (past(deadline)) return ReadStatus::TimedOut;
    waker.arm(token);
    timeout = waker.timeout(deadline);
  }
}

std::optional<int> Process::try_wait() {
  std::lock_guard l(impl_->wait_m);
  if (impl_->status) return impl_->status;
  if (impl_->detached) return std::nullopt;
  return exit_status_locked(*impl_);
}

std::optional<int> Process::wait(clock::MonoTime deadline, const CancelToken& token) {
  if (auto c = try_wait()) return c;
  Waker waker;
  for (;;) {
    if (token.is_cancelled()) return std::nullopt;
    if (past(deadline)) return try_wait();  // an exit at the deadline still counts
    {
      std::lock_guard l(impl_->wait_m);
      if (impl_->detached) return std::nullopt;
    }
    waker.arm(token);
    int timeout = waker.timeout(deadline);
    if (impl_->pidfd.fd >= 0) {
      pollfd p[2] = {{impl_->pidfd.fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      ::poll(p, 2, timeout);
    } else {
      // No pidfd: look again every few milliseconds.
      pollfd p[1] = {{waker.fd(), POLLIN, 0}};
      ::poll(p, 1, std::min(timeout, kFallbackSliceMs));
    }
    if (auto c = try_wait()) return c;
  }
}

void Process::reap() {
  std::lock_guard l(impl_->wait_m);
  if (!impl_->detached) reap_locked(*impl_, false);
}

void Process::kill_group() {
  signal_child(*impl_, SIGKILL);
}

void Process::detach() {
  std::lock_guard l(impl_->wait_m);
  if (impl_->detached) return;
  if (impl_->reaped || exit_status_locked(*impl_)) {
    reap_locked(*impl_, false);
    impl_->detached = true;
    return;
  }
  impl_->detached = true;
  give_up_child(impl_->pid);
}

void LineBuffer::feed(std::string_view bytes) {
  // Drop consumed bytes once they are at least half the buffer: amortised
  // linear, however the stream is cut.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
  auto nl = buf_.find('\n', std::max(scan_, start_));
  if (nl == std::string::npos) {
    scan_ = buf_.size();
    return std::nullopt;
  }
  std::string line = buf_.substr(start_, nl - start_);
  start_ = nl + 1;
  scan_ = start_;
  return line;
}

std::string LineBuffer::take_rest() {
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  scan_ = 0;
  return rest;
}

}  // namespace fw
