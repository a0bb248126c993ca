// The process body and the window-event hooks.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/autotest.h"
#include "app/dispatcher.h"
#include "app/session_commands.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "base/children.h"
#include "base/log.h"
#include "base/process.h"
#include "node/state.h"
#include "shell/gtk_host.h"
#include "agent_loop/capability.h"
#include "tools/program_places.h"
#include "tools/shell_sandbox.h"

namespace corvane::app {

void window_close_stops_node(const shell::AppHandle& app, std::string_view,
                             const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (auto node = app.state<node::Node>()) node::stop_node_server(node);
}

void page_reload_starts_new_chat(const shell::AppHandle& app, std::string_view,
                                 const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::PageReloaded) return;
  auto state = app.state<DesktopState>();
  if (!state) return;
  // The turns of the page that died run on into the store, unseen.
  state->page_loads.fetch_add(1);
  const auto earlier = state->current_session.get();
  (void)new_chat(state);
  // Held by the host until the page has loaded; the page says it was reloaded
  // and marks the conversation it showed.
  (void)app.emit(kPageReloadedEvent, json{{"session_id", earlier ? json(*earlier) : json()}});
}

void desktop_main() {
  // First, while the program has one thread: the credentials are read once
  // and leave the environment (its bytes in /proc/<pid>/environ too), and
  // the program becomes unreadable to other processes of the user. Nothing
  // to stop for when part of it fails; the user is told at the first turn.
  const auto credentials = fw::take_credentials();
  // Before anything is started: whatever a child leaves behind comes back to
  // the program, which reaps it and ends it at the exit. Without it (an old
  // kernel) orphans go to init as they always did.
  (void)fw::become_child_subreaper();
  auto v = resolve_startup();
  if (!v) fatal_stop(v.error());
  // Neither the shell nor the path tools reach the program's folder or the
  // node's, nor change the capability folder or the program's own; the
  // sandbox's bwrap is found now.
  std::error_code no_exe;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", no_exe);
  fw::ProgramPlacesSettings places{
      .hidden = {v->config_file.parent_path(), node::default_node_folder()}};
  if (auto mcp = fw::capability_folder()) places.read_only.push_back(*mcp);
  if (!no_exe) places.read_only.push_back(exe.parent_path());
  fw::configure_program_places(std::move(places));
  fw::configure_program_shell_sandbox({});

  auto state = startup_desktop_state(*v, DesktopSettings{});
  if (!credentials) {
    fw::log::warn(fw::log::kDesktop, "[startup] the keys could not be hidden from other processes: {}",
                  credentials.error());
    state->start_notices.with(
        [&](std::vector<std::string>& n) { n.push_back(credentials_notice(credentials.error())); });
  }

  shell::AppBuilder builder;
  builder.manage(state);
  node::SharedNode node = node::new_node_state();
  builder.manage(node);
  builder.on_window_event(&window_close_stops_node);
  builder.on_window_event(&page_reload_starts_new_chat);
  builder.invoke_handler(&dispatch_command);
  builder.setup(&autotest_hook);

  auto context = build_context_on_thread(shell::embedded_assets());
  if (!context) fatal_stop(context.error());

  // Back once the window is gone, closed by the user or by an ending signal.
  auto ran = shell::run_gtk_host(std::move(builder), std::move(*context));
  // Turns stopped, every child ended, the store closed; tasks that may still
  // run (a download, the node session) are left to the process's end: it
  // leaves without unwinding, so no static destructor runs under them.
  shut_down(*state, node);
  if (!ran) fatal_stop(std::string(kRunFailed) + ": " + ran.error());
  std::fflush(stdout);
  std::fflush(stderr);
  // Ended by a signal: the shell's status for it.
  ::_exit(ran->signal == 0 ? 0 : fw::kSignalExitBase + ran->signal);
}

}  // namespace corvane::app
