#include "app/shutdown.h"

#include "agent_loop/run_entry.h"
#include "app/desktop_state.h"
#include "base/process.h"
#include "node/state.h"

namespace corvane::app {

void shut_down(DesktopState& state, const node::SharedNode& node) {
  // The local server first: a message waiting for its start then ends
  // without a turn instead of starting one during the wait below.
  if (node) node::stop_node_server(node);
  if (state.runtime) (void)fw::stop_running_turns(*state.runtime, state.settings.exit_turn_wait);
  fw::end_all_children(state.settings.exit_child_grace);
}

}  // namespace corvane::app
