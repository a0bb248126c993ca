#include "base/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/process_internal.h"
#include "base/task.h"

namespace fw {

namespace {

// How long end_all_children waits for killed children to be reaped; one
// stuck in the kernel is left behind rather than holding the exit.
constexpr Millis kReapAfterKill{500};
// How long the exit goes on ending the other children (orphans that come
// back as their parents end, detached children), and its pause between rounds.
constexpr Millis kEndOthersLimit{1000};
constexpr Millis kEndOthersPause{10};
// The background reaper's pause when a child's zombie is left to its owner
// (or when there is no child at all).
constexpr Millis kReaperPause{1000};

// Every child whose Process still exists, so the program's exit can end
// those still running, and the detached children not yet reaped. Never
// destroyed: a Process may go on another thread while static destructors
// run.
struct ChildTable {
  // Held shared from before a fork until the child is in `live` (or reaped
  // after a failed start); exclusive while the other children are looked
  // for, signalled or reaped. So a child that exits at once is never taken
  // for an orphan, and an orphan is signalled only while it is unreaped.
  std::shared_mutex others_m;
  std::mutex m;
  std::map<const Process::Impl*, std::pair<pid_t, std::weak_ptr<Process::Impl>>> live;
  std::set<pid_t> given_up;  // detached, not yet reaped
  // Zombies in the program's own group that no Process has, by when the
  // reaper first saw each (under others_m): one still there past
  // own_group_grace is nobody's (a launcher's orphan) and is reaped.
  std::map<pid_t, std::chrono::steady_clock::time_point> own_group_zombies;
  std::atomic<std::int64_t> own_group_grace_ms{0};
};

ChildTable& child_table() {
  static auto* table = new ChildTable();
  return *table;
}

// A child of the program as /proc shows it.
struct ChildInfo {
  pid_t pid;
  pid_t group;
  char state;  // 'Z' once it has exited
};

// The program's children (one that goes meanwhile may be missed).
std::vector<ChildInfo> scan_children() {
  std::vector<ChildInfo> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd.fd, buf, sizeof buf - 1);
    fd.reset();
    if (n <= 0) continue;
    buf[n] = '\0';
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const char* paren = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    long group = 0;
    if (paren == nullptr || std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &group) != 3) {
      continue;
    }
    if (ppid == self) out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(group), state});
  }
  ::closedir(dir);
  return out;
}

bool is_process_child(const ChildTable& t, pid_t pid) {
  for (const auto& [key, entry] : t.live) {
    if (entry.first == pid) return true;
  }
  return false;
}

// A child that is nobody's to wait for: given up, or neither a Process's
// nor in the program's own group (where other code of the program, the web
// view for one, keeps children it waits for itself). Orphans that came back
// are in groups of their own. The caller holds the table's lock.
bool others_child(const ChildTable& t, const ChildInfo& c, pid_t own_group) {
  if (t.given_up.contains(c.pid)) return true;
  return !is_process_child(t, c.pid) && c.group != own_group;
}

// Reaps the zombie `pid`, a child nobody else waits for.
void reap_other(ChildTable& t, pid_t pid) {
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG) < 0 && errno == EINTR) {
  }
  t.given_up.erase(pid);
}

// Reaps the zombies of the program's own group that no Process has and that
// have waited past the grace: the code that waits for its children there
// (the web view's) reaps them as they exit, so one left that long is an
// orphan that came back (what a launcher of links leaves). The caller holds
// others_m and the table's lock.
void reap_forgotten(ChildTable& t, const std::vector<ChildInfo>& children, pid_t own_group) {
  const auto now = std::chrono::steady_clock::now();
  const Millis grace{t.own_group_grace_ms.load()};
  std::map<pid_t, std::chrono::steady_clock::time_point> still;
  for (const auto& c : children) {
    if (c.state != 'Z' || c.group != own_group || is_process_child(t, c.pid)) continue;
    const auto seen = t.own_group_zombies.find(c.pid);
    const auto since = seen == t.own_group_zombies.end() ? now : seen->second;
    if (now - since >= grace) {
      reap_other(t, c.pid);
    } else {
      still.emplace(c.pid, since);
    }
  }
  t.own_group_zombies = std::move(still);
}

// Reaps every such child that has exited; sends `sig` (unless 0) to every
// one that runs, to its group as well when it leads one (it is unreaped, so
// the id is still its own), and keeps a pidfd of each in `pidfds` when given.
// The number of such children seen. The reaper's sweep (`sig` 0) also
// reaps the forgotten zombies of the program's own group.
std::size_t end_others(int sig, std::vector<Fd>* pidfds) {
  ChildTable& t = child_table();
  std::unique_lock others(t.others_m);
  const auto children = scan_children();
  const pid_t own_group = ::getpgrp();
  std::lock_guard l(t.m);
  if (sig == 0) reap_forgotten(t, children, own_group);
  std::size_t seen = 0;
  for (const auto& c : children) {
    if (!others_child(t, c, own_group)) continue;
    ++seen;
    if (c.state == 'Z') {
      reap_other(t, c.pid);
      continue;
    }
    if (sig == 0) continue;
    ::kill(c.group == c.pid ? -c.pid : c.pid, sig);
    if (pidfds != nullptr) {
      Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0)));
      if (fd.fd >= 0) pidfds->push_back(std::move(fd));
    }
  }
  return seen;
}

// The background reaper: sleeps in waitid until some child has exited
// (peeking, so a child someone waits for keeps its status), then reaps the
// children that are nobody's.
void reaper_loop() {
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOWAIT) != 0) {
      // No child at all: none can come back before one is started.
      if (errno != EINTR) std::this_thread::sleep_for(kReaperPause);
      continue;
    }
    (void)end_others(0, nullptr);
    // A zombie left to its owner would end the next wait at once.
    siginfo_t next{};
    if (::waitid(P_ALL, 0, &next, WEXITED | WNOHANG | WNOWAIT) == 0 && next.si_pid != 0) {
      std::this_thread::sleep_for(kReaperPause);
    }
  }
}

bool start_reaper() {
  static std::mutex m;
  static bool started = false;
  std::lock_guard l(m);
  if (started) return true;
  try {
    spawn_task("fw-reaper", reaper_loop).detach();
  } catch (const std::exception&) {
    return false;
  }
  started = true;
  return true;
}

// Polls until `done` holds for every child of the list and every pidfd in
// `other_exits` is readable (its process exited), or the deadline; closes
// nothing. A child without a pidfd is looked at again every slice.
template <typename Done>
void poll_until_exited(const std::vector<std::shared_ptr<Process::Impl>>& children,
                       const std::vector<Fd>& other_exits, clock::MonoTime deadline, Done done) {
  std::vector<int> others;  // those not yet readable
  for (const Fd& fd : other_exits) others.push_back(fd.fd);
  for (;;) {
    std::vector<pollfd> fds;
    bool blind = false;
    for (const auto& c : children) {
      if (done(*c)) continue;
      if (c->pidfd.fd >= 0) {
        fds.push_back({c->pidfd.fd, POLLIN, 0});
      } else {
        blind = true;
      }
    }
    const std::size_t known = fds.size();
    for (int fd : others) fds.push_back({fd, POLLIN, 0});
    if (fds.empty() && !blind) return;
    if (past(deadline)) return;
    int timeout = poll_timeout(deadline);
    if (blind) timeout = std::min(timeout, kFallbackSliceMs);
    if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
    std::vector<int> left;
    for (std::size_t i = known; i < fds.size(); ++i) {
      if (fds[i].revents == 0) left.push_back(fds[i].fd);
    }
    others = std::move(left);
  }
}

// Waits for the exits without reaping, so no group id is freed yet.
void wait_for_exits(const std::vector<std::shared_ptr<Process::Impl>>& children,
                    const std::vector<Fd>& other_exits, clock::MonoTime deadline) {
  poll_until_exited(children, other_exits, deadline, has_exited);
}

// Waits until every child of the list has exited, reaping it, or the
// deadline has passed.
void reap_until(const std::vector<std::shared_ptr<Process::Impl>>& children,
                clock::MonoTime deadline) {
  poll_until_exited(children, {}, deadline, reap_if_exited);
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_off_orphan_sweep() {
  return std::shared_lock(child_table().others_m);
}

void register_child(const std::shared_ptr<Process::Impl>& c) {
  std::lock_guard l(child_table().m);
  child_table().live.emplace(c.get(), std::make_pair(c->pid, std::weak_ptr<Process::Impl>(c)));
}

void unregister_child(const Process::Impl& c) {
  std::lock_guard l(child_table().m);
  child_table().live.erase(&c);
}

void give_up_child(pid_t pid) {
  {
    std::lock_guard l(child_table().m);
    child_table().given_up.insert(pid);
  }
  // Should the reaper not start, the exit still ends and reaps the child.
  (void)start_reaper();
}

std::expected<void, std::string> become_child_subreaper(Millis own_group_grace) {
  child_table().own_group_grace_ms = own_group_grace.count();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return std::unexpected(fmt::format("cannot become the reaper of the program's children: {}",
                                       fs::errno_text(errno)));
  }
  if (!start_reaper()) {
    return std::unexpected(std::string("cannot start the reaper of the program's children"));
  }
  return {};
}

void end_all_children(Millis grace) {
  std::vector<std::shared_ptr<Process::Impl>> children;
  {
    std::lock_guard l(child_table().m);
    for (const auto& [key, entry] : child_table().live) {
      if (auto c = entry.second.lock()) children.push_back(std::move(c));
    }
  }
  for (const auto& c : children) signal_child(*c, SIGTERM);
  std::vector<Fd> others;
  (void)end_others(SIGTERM, &others);
  wait_for_exits(children, others, deadline_in(grace));
  others.clear();
  // Whatever is left of the known groups, grandchildren that outlived their
  // leader included: each leader is still unreaped, so its group id is its.
  for (const auto& c : children) signal_child(*c, SIGKILL);
  reap_until(children, deadline_in(kReapAfterKill));
  // Then the rest, round after round: each end brings the ended one's
  // children back to the program.
  const auto until = deadline_in(kEndOthersLimit);
  while (end_others(SIGKILL, nullptr) > 0 && !past(until)) {
    std::this_thread::sleep_for(kEndOthersPause);
  }
}

}  // namespace fw
