/*
 * Hands the page's node commands to the node module and turns the results into replies, with JSON
 * null where there is nothing to report. Downloads and starts get a shared sink that carries node
 * events to the window. node_start depends on its order: copy the key, clear an old stop request,
 * bring the server online, announce it, then spawn the session.
 */
#include "app/node_commands.h"

#include <utility>

#include "node/download.h"
#include "node/session.h"
#include "node/start.h"
#include "node/state.h"

namespace corvane::app {

namespace {

// Holds its own copy of the application handle, so it stays usable after the command that made it
// has returned.
class WindowNodeSink final : public node::NodeEventSink {
 public:
  explicit WindowNodeSink(shell::AppHandle app) : app_(std::move(app)) {}
  void emit(const fw::json& event) override { (void)app_.emit(kNodeEvent, event); }

 private:
  shell::AppHandle app_;
};

}  // namespace

node::EventSinkPtr node_event_sink(const shell::AppHandle& app) {
  return std::make_shared<WindowNodeSink>(app);
}

CommandResult node_catalog(const node::SharedNode& st) {
  return node::node_status_json(st);
}

CommandResult node_stop(const node::SharedNode& st) {
  node::stop_node_server(st);
  return fw::json(nullptr);
}

CommandResult node_download(const shell::AppHandle& app, const node::SharedNode& st,
                            const std::string& model_id) {
  auto r = node::request_model_download(node_event_sink(app), st, model_id);
  if (!r) return std::unexpected(r.error());
  return fw::json(nullptr);
}

CommandResult node_start(const shell::AppHandle& app, const node::SharedNode& st,
                         const std::shared_ptr<DesktopState>& ds, const std::string& model_id) {
  // The key first: its lock is never held together with the node's.
  const std::string hosted_key = ds->api_key.get();
  // A stop before this start does not end it.
  if (!node::clear_stop_request_unless_online(st)) {
    // Refused before anything is launched, so a second start leaves the running node alone.
    return std::unexpected(std::string(kNodeAlreadyRunning));
  }
  // One sink serves both the start and the session that follows.
  const auto sink = node_event_sink(app);
  // Started and online in one step: a local-model turn for another model
  // cannot take the server over in between.
  auto port = node::start_node_online(sink, st, model_id);
  if (!port) return std::unexpected(port.error());
  auto entry = node::find_catalogue_entry(model_id, st->settings);
  if (!entry) return std::unexpected(std::string(kNodeUnknownModel));
  (void)app.emit(kNodeEvent, fw::json{{"kind", "online"}, {"model", entry->id}});
  // Spawned after the "online" event, so that event is sent before any the session emits. The
  // session gets the copied key and the port the start returned.
  node::spawn_node_session(node::NodeSessionArgs{.app = sink,
                                                 .node = st,
                                                 .model_id = entry->id,
                                                 .tier = entry->tier,
                                                 .api_key = hosted_key,
                                                 .port = *port});
  return fw::json(nullptr);
}

}  // namespace corvane::app
