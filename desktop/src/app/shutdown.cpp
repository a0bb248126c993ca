#include "app/shutdown.h"

#include "agent_loop/run_entry.h"
#include "agent_loop/runtime.h"
#include "app/desktop_state.h"
#include "base/children.h"
#include "base/limit.h"
#include "event_store/event_store.h"
#include "node/state.h"

namespace corvane::app {
namespace {

// Last, once the turns have stopped and their tool calls ended: the store's
// journal goes into events.db and the connection is closed, so a copy of
// events.db alone holds every conversation. A task that writes later finds
// the store closed. Bounded: a busy store or another program's reader is not
// waited for past the limit (the journal then stays beside the file, whole).
void close_store(DesktopState& state) {
  if (!state.runtime || !state.runtime->event_store) return;
  (void)fw::run_with_limit<bool>(
      "close-store", state.settings.exit_store_wait, fw::CancelToken::none(),
      [store = state.runtime->event_store](const fw::CancelToken&) {
        return fw::close_event_store(*store).has_value();
      });
}

}  // namespace

void shut_down(DesktopState& state, const node::SharedNode& node) {
  // The local server first: a message waiting for its start then ends
  // without a turn instead of starting one during the wait below.
  if (node) node::stop_node_server(node);
  if (state.runtime) (void)fw::stop_running_turns(*state.runtime, state.settings.exit_turn_wait);
  fw::end_all_children(state.settings.exit_child_grace);
  close_store(state);
}

}  // namespace corvane::app
