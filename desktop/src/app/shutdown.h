// The program's end, once its window is gone: the same steps whether the
// user closed the window or SIGTERM, SIGINT or SIGHUP did (the window host
// closes its window on those, shell/gtk_host.h). Running turns are stopped
// as a stop ends them and get settings.exit_turn_wait to finish their usage
// rows (the shell tool's commands end with their calls); the local server is
// stopped, as the close hook did; then every child the program started that
// still runs (capability servers, shell-tool groups of turns that did not end
// in time, the local server once more) and every orphan that came back to it
// (jobs the shell tool's commands left behind, setsid ones included) gets
// SIGTERM, and SIGKILL past settings.exit_child_grace, known children first;
// all are reaped (fw::end_all_children); last, the store's journal is
// checkpointed into events.db and the store closed, within
// settings.exit_store_wait. Every step is bounded.
//
// Thread rules: the main thread, once, after the window host has returned.
// Tasks may still run during and after it; the caller then leaves with
// _exit, so nothing is unwound under them.
#pragma once

#include <memory>

namespace corvane::node {
class Node;
using SharedNode = std::shared_ptr<Node>;
}  // namespace corvane::node

namespace corvane::app {

struct DesktopState;

void shut_down(DesktopState& state, const node::SharedNode& node);

}  // namespace corvane::app
