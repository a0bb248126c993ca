// The node commands: node_catalog and node_stop (inline), node_download and
// node_start (tasks), and the bridge that carries the node's "node-event"
// window events through the application handle.
//
// Thread rules: the node state's lock is taken only for short sections and
// never while a DesktopState lock is held (node_start copies the hosted key
// first and releases its lock).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/desktop_state.h"
#include "app/dispatcher.h"
#include "node/state.h"
#include "shell/shell_port.h"


namespace corvane::app {

inline constexpr std::string_view kNodeEvent = "node-event";
inline constexpr std::string_view kNodeAlreadyRunning = "node already running";
inline constexpr std::string_view kNodeUnknownModel = "unknown model";

// A node event sink that sends each event as the window event "node-event"
// through the application handle (send failures are ignored).
node::EventSinkPtr node_event_sink(const shell::AppHandle& app);

CommandResult node_catalog(const node::SharedNode& st);
CommandResult node_stop(const node::SharedNode& st);
CommandResult node_download(const shell::AppHandle& app, const node::SharedNode& st,
                            const std::string& model_id);
CommandResult node_start(const shell::AppHandle& app, const node::SharedNode& st,
                         const std::shared_ptr<DesktopState>& ds, const std::string& model_id);

}  // namespace corvane::app
