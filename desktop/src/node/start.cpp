#include "node/start.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/wait.h"
#include "node/internal.h"

namespace corvane::node {

namespace fsys = std::filesystem;

std::expected<void, std::string> ensure_runtime(const EventSinkPtr& app, const NodeSettings& s);

std::string sharing_conflict_message(const std::string& model_id) {
  return fmt::format("node is sharing {} to the network — stop the node first, or chat with the "
                     "same model",
                     model_id);
}

namespace {

bool healthy(const NodeSettings& s) {
  fw::http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/health", s.port);
  req.total_timeout = s.health_probe_timeout;
  req.connect_timeout = s.health_probe_timeout;
  auto r = fw::http::fetch(req, fw::CancelToken::none());
  return r && r->status >= 200 && r->status <= 299;
}

}  // namespace

std::expected<std::uint16_t, std::string> start_node(const EventSinkPtr& app,
                                                     const SharedNode& node,
                                                     const std::string& model_id) {
  const NodeSettings& s = node->settings;
  // One start at a time: the runtime files, the port and `child` are shared.
  std::lock_guard serial(node->internals().start_mutex);

  auto entry = find_catalogue_entry(model_id, s);
  if (!entry) return std::unexpected(kUnknownLocalModel);
  const fsys::path model_path = models_dir() / entry->file;
  if (!exists_at(model_path)) return std::unexpected(kModelNotDownloaded);

  {
    std::lock_guard l(node->mutex);
    auto& in = node->inner;
    if (in.child && in.child->try_wait()) in.child.reset();  // exited: reaped, start afresh
    if (in.child) {
      if (in.model_id == model_id) return s.port;
      if (in.phase == "online") {
        return std::unexpected(sharing_conflict_message(in.model_id.value_or("")));
      }
    }
  }

  std::vector<std::unique_ptr<fw::Process>> old;
  {
    std::lock_guard l(node->mutex);
    auto& in = node->inner;
    if (in.child) {
      in.child->kill_group();
      old.push_back(std::move(in.child));
    }
    for (auto& k : in.killed) old.push_back(std::move(k));
    in.killed.clear();
    in.phase = "starting";
    in.error.reset();
    in.model_id = model_id;
  }
  // A killed server still holds the port until it has exited.
  const auto exit_deadline = fw::deadline_in(s.server_exit_wait);
  for (auto& p : old) {
    if (!p->wait(exit_deadline, fw::CancelToken::none())) p->detach();
  }
  old.clear();

  const fsys::path exe = llama_server_path();
  if (!exists_at(exe)) {
    if (auto r = ensure_runtime(app, s); !r) return std::unexpected(r.error());
  }

  fw::ProcessOptions opts;
  opts.argv = {exe.string(), "--model",    model_path.string(), "--port", std::to_string(s.port),
               "--host",     "127.0.0.1",  "--ctx-size",        "4096",   "--threads",
               "8"};
  opts.in = fw::Stdio::Inherit;
  opts.out = fw::Stdio::Null;
  opts.err = fw::Stdio::Null;
  opts.new_process_group = true;
  opts.kill_on_parent_death = true;
  auto child = node->internals().spawn(opts);
  if (!child) return std::unexpected(kSpawnFailed + child.error());
  {
    std::lock_guard l(node->mutex);
    auto& in = node->inner;
    if (in.child) {
      in.child->kill_group();
      in.killed.push_back(std::move(in.child));
    }
    in.child = std::move(*child);
  }

  for (int attempt = 0; attempt < s.ready_attempts; ++attempt) {
    fw::sleep_for(s.ready_pause, fw::CancelToken::none());
    {
      std::lock_guard l(node->mutex);
      if (node->inner.stop_requested) return std::unexpected(kStoppedByUser);
    }
    if (healthy(s)) {
      std::lock_guard l(node->mutex);
      if (node->inner.phase != "online") node->inner.phase = "ready";
      return s.port;
    }
  }
  stop_node_server(node);
  return std::unexpected(kStartTimeout);
}

}  // namespace corvane::node
