// What process.cpp and children.cpp share: a Process's record of its child,
// the calls on the child's state that the exit makes, and the table's
// registration of a child. Only those two files include it; callers go
// through process.h and children.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/clock.h"
#include "base/fd.h"
#include "base/process.h"

namespace fw {

// Poll slice when no descriptor can tell the wait is over (no pidfd, no
// wake-up descriptor: the descriptor limit).
inline constexpr int kFallbackSliceMs = 10;

// Milliseconds left until the deadline for poll(), rounded up so a poll never
// returns just before it.
inline int poll_timeout(clock::MonoTime deadline) {
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

inline bool past(clock::MonoTime deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

struct Process::Impl {
  pid_t pid = -1;
  bool group = false;
  // Outlives the Process while the exit path still watches it.
  Fd pidfd;

  // The pipes' parent ends, each under its lock; the Process closes them
  // when it goes.
  std::mutex in_m;
  Fd in_fd;
  std::mutex out_m;
  Fd out_fd;
  std::mutex err_m;
  Fd err_fd;

  // Guards the child's state. Its pid (and group) is signalled only while
  // it is not reaped, so neither a recycled pid nor a recycled group id is
  // ever hit.
  std::mutex wait_m;
  std::optional<int> status;  // once the child has exited, reaped or not
  bool reaped = false;
  bool detached = false;
};

// The child's state, as the exit looks at it; each takes the child's wait_m
// (process.cpp).

// `sig` to the child's group, or to the child alone without one, while it is
// unreaped and not detached.
void signal_child(Process::Impl& c, int sig);
// True once the child has exited (or is not its Process's to wait for).
bool has_exited(Process::Impl& c);
// Reaps the child if it has exited; true once it is reaped (or not its
// Process's to reap).
bool reap_if_exited(Process::Impl& c);

// The table of children, as a spawn and a Process use it (children.cpp). Its
// lock may be taken under a child's wait_m, never the other way round.

// Held from before a child is forked until it is registered (or reaped after
// a failed start), so the reaper never takes a child that exits at once for
// an orphan. Shared: spawns do not hold each other up.
std::shared_lock<std::shared_mutex> hold_off_orphan_sweep();
// A child whose Process exists: end_all_children ends it, the reaper leaves
// it alone. Registered once, before its Process is handed out.
void register_child(const std::shared_ptr<Process::Impl>& c);
// Its Process goes; the child has been reaped (or detached) already.
void unregister_child(const Process::Impl& c);
// A detached child, not yet reaped: the reaper reaps it once it exits (the
// reaper is started here if need be), and end_all_children still ends it.
void give_up_child(pid_t pid);

}  // namespace fw
