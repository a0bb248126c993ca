// The program's children as a whole: every child is known to the program
// until its Process (process.h) goes, so end_all_children() can end those
// still running before the program leaves; the program can be made the
// reaper of everything it starts, and a background task then reaps the
// orphans that come back and the detached children. Any thread: the table
// of children has its own lock, held only for short sections.
#pragma once

#include <expected>
#include <string>

#include "base/wait.h"

namespace fw {

// Makes the program the reaper of everything it starts
// (PR_SET_CHILD_SUBREAPER): a descendant whose parent ends comes back to the
// program instead of going to init. A background task reaps those, and the
// detached children, when they exit: it peeks (waitid with WNOWAIT) and never
// reaps a child whose Process exists, nor one in the program's own process
// group, where other code of the program keeps children it waits for itself
// (the web view's helpers; every Process child has a group of its own unless
// asked otherwise) — unless its zombie is still there after
// `own_group_grace`: nobody waits for it then (a link launcher's orphan).
// Call once, early; the error is the system's.
inline constexpr Millis kOwnGroupZombieGrace{60'000};
std::expected<void, std::string> become_child_subreaper(
    Millis own_group_grace = kOwnGroupZombieGrace);

// For the program's exit. The other children are the detached ones and those
// outside the program's own process group that no Process has (orphans that
// came back). In this order: SIGTERM to every child whose Process exists (to
// its group, or to it alone) and to the other children; up to `grace` for
// them to exit; SIGKILL to the groups of the known children, which are
// reaped only then (each unreaped leader keeps its group id, so no other
// process's group is hit); then, round after round and bounded, every other
// child is SIGKILLed (its group too when it leads one) and reaped, as each
// end brings the ended one's children back. A child spawned while it runs is
// not included. Any thread; the table of children is locked only to copy it.
void end_all_children(Millis grace);

}  // namespace fw
