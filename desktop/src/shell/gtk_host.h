// The GTK 3 + WebKitGTK window host. It opens the context's one window with
// a web view on the embedded page (served from the program's own URI scheme,
// corvane://localhost/), injects the page bridge before the page's script,
// delivers page commands through a reply-capable script-message handler and
// window events by evaluating script in the page. Replies, events and
// evaluations from any thread reach the GTK thread through one FIFO queue, so
// the page sees them in the order they were sent.
//
// Safety: the bridge script, the bridge's answers and the window events are
// for the page's own address only (page_address), not for any other path of
// the program's scheme; every navigation away from it is refused (a clicked
// http(s) link, or one opened as a new window on a user gesture, goes to the
// system browser instead). Drops are the host's: whatever is dragged in from
// outside the page (a link, a file, text) is refused before the web view sees
// it, since the web view would load a dropped address, and a javascript: one
// it runs in the page, bridge included, without asking the navigation policy.
// A drag that starts in the page stays the web view's (text moved into a
// field); it never loads what it carries. The only address the host itself
// loads is the page's. The web view's context menu keeps its editing entries
// and offers no navigation (back, forward, stop, reload).
//
// The web process: when it ends (a crash, the memory limit), the cause is
// logged, the window-event hooks hear PageReloaded and the page is loaded
// again: the program keeps its state (but for what the hooks change: the
// desktop starts a new conversation there), and the page's start-up flow
// draws it anew. Events and evaluations sent
// meanwhile are held for the new page, as they are before the first load. A
// web process that ends again within reload_settle of that load is left
// ended (logged), so a page that kills its process at once cannot loop.
//
// No white flash: the window and the web view are given the page's ground
// (WindowConfig::background) before the page loads.
//
// Ending signals: SIGTERM, SIGINT and SIGHUP are taken on the GTK loop
// (glib's handler only wakes it) and close the window as its close button
// does, so the window-event hooks run and the loop ends the usual way. They
// stay caught once the loop has ended, so a second one cannot cut the
// caller's exit short.
//
// Thread rules: run_gtk_host must be called on the main thread and owns it
// until the window is closed.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/shell_port.h"

namespace corvane::shell {

// How the loop ended: the signal that closed the window, 0 when it was
// closed otherwise.
struct HostEnd {
  int signal = 0;
};

struct GtkHostSettings {
  // A web process that ends again within this time of the page's reload
  // after an earlier end is not followed by another reload.
  std::chrono::milliseconds reload_settle = std::chrono::seconds(10);
};

// Builds the application, opens its window, runs the setup hook once the
// window exists and runs the GTK loop until the window is destroyed. Calls
// still open then are answered with kWindowClosed. Gives an error when GTK
// cannot start (no display) or the setup hook fails.
std::expected<HostEnd, std::string> run_gtk_host(AppBuilder builder, AppContext context,
                                                 GtkHostSettings settings = {});

// True when the URI is the page's own address, or a fragment of that
// document ("…/index.html#top"); false for any other path or a query.
bool is_page_uri(std::string_view uri, std::string_view page_address);

}  // namespace corvane::shell
