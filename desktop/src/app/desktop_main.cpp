// The process body and the window-close hook.

#include <unistd.h>

#include <cstdio>

#include "app/autotest.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "node/state.h"
#include "shell/gtk_host.h"

namespace corvane::app {

void window_close_stops_node(const shell::AppHandle& app, std::string_view,
                             const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (auto node = app.state<node::Node>()) node::stop_node_server(node);
}

void desktop_main() {
  auto v = resolve_startup();
  if (!v) fatal_stop(v.error());

  auto state = startup_desktop_state(*v, DesktopSettings{});

  shell::AppBuilder builder;
  builder.manage(state);
  node::SharedNode node = node::new_node_state();
  builder.manage(node);
  builder.on_window_event(&window_close_stops_node);
  builder.invoke_handler(&dispatch_command);
  builder.setup(&autotest_hook);

  auto context = build_context_on_thread(shell::embedded_assets());
  if (!context) fatal_stop(context.error());

  auto ran = shell::run_gtk_host(std::move(builder), std::move(*context));
  if (!ran) fatal_stop(std::string(kRunFailed) + ": " + ran.error());

  // Tasks may still run (a turn, a download, the node session): stop the
  // local server once more and leave without unwinding, so no static
  // destructor runs under them. The store's WAL journal survives this.
  node::stop_node_server(node);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace corvane::app
