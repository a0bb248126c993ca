#include "node/start.h"

#include <condition_variable>

#include <fmt/format.h>

#include "base/http.h"
#include "base/task.h"
#include "base/utf8.h"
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

std::string port_in_use_message(std::uint16_t port) {
  return fmt::format("port {} on 127.0.0.1 is already in use by another server", port);
}

namespace {

// How much of the server's error output is kept, and how much of it a start
// that fails because the server exited shows.
constexpr std::size_t kOutputKeptBytes = 4096;
constexpr std::size_t kOutputShownBytes = 500;
// How long a failed start waits for the rest of an exited server's output.
constexpr Millis kOutputEndWait{1000};

// The end of the server's error output. The server logs every request, so
// its pipe is read for its whole life (a full pipe would stop it).
struct OutputTail {
  std::mutex m;
  std::condition_variable_any cv;
  std::string bytes;  // at most kOutputKeptBytes, the latest
  bool ended = false;
};

void drain_output(const std::shared_ptr<fw::Process>& server,
                  const std::shared_ptr<OutputTail>& tail) {
  std::string chunk;
  for (;;) {
    chunk.clear();
    auto st = server->read_stderr(chunk, 64 * 1024, fw::deadline_in(fw::kForever),
                                  fw::CancelToken::none());
    if (st == fw::ReadStatus::TimedOut) continue;
    if (st != fw::ReadStatus::Data) break;
    std::lock_guard l(tail->m);
    tail->bytes += chunk;
    if (tail->bytes.size() > kOutputKeptBytes) {
      tail->bytes.erase(0, tail->bytes.size() - kOutputKeptBytes);
    }
  }
  {
    std::lock_guard l(tail->m);
    tail->ended = true;
  }
  tail->cv.notify_all();
}

// The last bytes of the output, from a character boundary, once the output
// has ended (or a moment has passed).
std::string output_end(OutputTail& tail) {
  std::unique_lock l(tail.m);
  fw::wait_until(tail.cv, l, fw::deadline_in(kOutputEndWait), fw::CancelToken::none(),
                 [&] { return tail.ended; });
  const std::string_view all = tail.bytes;
  std::size_t from = all.size() > kOutputShownBytes ? all.size() - kOutputShownBytes : 0;
  while (from < all.size() && !fw::utf8::is_char_boundary(all, from)) ++from;
  const std::string text = fw::utf8::decode_lossy(all.substr(from));
  return std::string(fw::utf8::trim(text));
}

std::string exited_message(int status, OutputTail& tail) {
  const std::string output = output_end(tail);
  return fmt::format("{}{}: {}", kServerExited, status, output.empty() ? "(no output)" : output);
}

fw::http::Request health_probe(const NodeSettings& s) {
  fw::http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/health", s.port);
  req.total_timeout = s.health_probe_timeout;
  req.connect_timeout = s.health_probe_timeout;
  return req;
}

bool healthy(const NodeSettings& s) {
  auto r = fw::http::fetch(health_probe(s), fw::CancelToken::none());
  return r && r->status >= 200 && r->status <= 299;
}

// Something already takes connections on the port: our server could not
// listen there, and the probes would reach the other one.
bool port_taken(const NodeSettings& s) {
  auto r = fw::http::fetch(health_probe(s), fw::CancelToken::none());
  return r || r.error().kind != fw::http::ErrorKind::Connection;
}

bool stop_requested(const SharedNode& node) {
  return StateLock(node)->stop_requested;
}

// Takes a server of this start out of the state (wherever it still is),
// kills it and reaps it; one that has not exited within the limit is left to
// the background reaper.
void discard_server(const SharedNode& node, const std::shared_ptr<fw::Process>& server) {
  {
    StateLock l(node);
    auto& in = *l;
    if (in.child == server) in.child.reset();
    std::erase(in.killed, server);
  }
  server->kill_group();
  if (!server->wait(fw::deadline_in(node->settings.server_exit_wait), fw::CancelToken::none())) {
    server->detach();
  }
}

// The start from the phase "starting" on: the replaced servers gone, the
// runtime, the spawn and the readiness wait.
std::expected<std::uint16_t, std::string> start_server(
    const EventSinkPtr& app, const SharedNode& node, const fsys::path& model_path,
    std::vector<std::shared_ptr<fw::Process>> old) {
  const NodeSettings& s = node->settings;
  // A killed server still holds the port until it has exited.
  const auto exit_deadline = fw::deadline_in(s.server_exit_wait);
  for (auto& p : old) {
    if (!p->wait(exit_deadline, fw::CancelToken::none())) p->detach();
  }
  old.clear();

  const fsys::path exe = llama_server_path(s);
  if (!exists_at(exe)) {
    if (auto r = ensure_runtime(app, s); !r) return std::unexpected(r.error());
  }
  // A stop during the runtime step ends the start before a server exists.
  if (stop_requested(node)) return std::unexpected(kStoppedByUser);
  if (port_taken(s)) return std::unexpected(port_in_use_message(s.port));

  fw::ProcessOptions opts;
  opts.argv = {exe.string(), "--model",    model_path.string(), "--port", std::to_string(s.port),
               "--host",     "127.0.0.1",  "--ctx-size",        "4096",   "--threads",
               "8"};
  opts.in = fw::Stdio::Inherit;
  opts.out = fw::Stdio::Null;
  opts.err = fw::Stdio::Pipe;  // kept for a server that exits at start
  opts.new_process_group = true;
  opts.kill_on_parent_death = true;
  // Forked by base/process's spawner thread, which lives as long as the
  // program: the parent-death signal does not come when this task ends.
  auto spawned = fw::Process::spawn(opts);
  if (!spawned) return std::unexpected(kSpawnFailed + spawned.error());
  const std::shared_ptr<fw::Process> server = std::move(*spawned);
  const auto tail = std::make_shared<OutputTail>();
  fw::spawn_task("node-server-out", [server, tail] { drain_output(server, tail); }).detach();
  bool stored = false;
  {
    StateLock l(node);
    auto& in = *l;
    // A stop between the check above and now: the server is never stored.
    if (!in.stop_requested) {
      if (in.child) {
        in.child->kill_group();
        in.killed.push_back(std::move(in.child));
      }
      in.child = server;
      stored = true;
    }
  }
  if (!stored) {
    discard_server(node, server);
    return std::unexpected(kStoppedByUser);
  }

  for (int attempt = 0; attempt < s.ready_attempts; ++attempt) {
    // The pause, cut short when the server exits.
    const auto exited = server->wait(fw::deadline_in(s.ready_pause), fw::CancelToken::none());
    if (stop_requested(node)) {
      discard_server(node, server);
      return std::unexpected(kStoppedByUser);
    }
    if (exited) {
      discard_server(node, server);
      return std::unexpected(exited_message(*exited, *tail));
    }
    if (healthy(s)) {
      StateLock in(node);
      if (in->phase != NodePhase::Online) in->phase = NodePhase::Ready;
      return s.port;
    }
  }
  discard_server(node, server);
  stop_node_server(node);
  return std::unexpected(kStartTimeout);
}

// start_node's body; the caller holds the node's start_mutex.
std::expected<std::uint16_t, std::string> start_serialised(const EventSinkPtr& app,
                                                           const SharedNode& node,
                                                           const std::string& model_id) {
  const NodeSettings& s = node->settings;
  auto entry = find_catalogue_entry(model_id, s);
  if (!entry) return std::unexpected(kUnknownLocalModel);
  const fsys::path model_path = models_dir(s) / entry->file;
  if (!exists_at(model_path)) return std::unexpected(kModelNotDownloaded);

  {
    StateLock l(node);
    auto& in = *l;
    if (in.child && in.child->try_wait()) in.child.reset();  // exited: reaped, start afresh
    if (in.child) {
      if (in.model_id == model_id) return s.port;
      if (in.phase == NodePhase::Online) {
        return std::unexpected(sharing_conflict_message(in.model_id.value_or("")));
      }
    }
  }

  std::vector<std::shared_ptr<fw::Process>> old;
  {
    StateLock l(node);
    auto& in = *l;
    if (in.child) {
      in.child->kill_group();
      old.push_back(std::move(in.child));
    }
    for (auto& k : in.killed) old.push_back(std::move(k));
    in.killed.clear();
    in.phase = NodePhase::Starting;
    in.error.reset();
    in.model_id = model_id;
  }
  auto port = start_server(app, node, model_path, std::move(old));
  if (!port) {
    // A failed start leaves the phase it set, whatever failed: the node is
    // "stopped" again (a stop or the time-out may have set it already) and
    // its counters stay as they were.
    StateLock in(node);
    if (in->phase == NodePhase::Starting) in->phase = NodePhase::Stopped;
  }
  return port;
}

}  // namespace

std::expected<std::uint16_t, std::string> start_node(const EventSinkPtr& app,
                                                     const SharedNode& node,
                                                     const std::string& model_id) {
  // One start at a time: the runtime files, the port and `child` are shared.
  std::lock_guard serial(Node::Internals::of(*node).start_mutex);
  return start_serialised(app, node, model_id);
}

std::expected<std::uint16_t, std::string> start_node_online(const EventSinkPtr& app,
                                                            const SharedNode& node,
                                                            const std::string& model_id) {
  // The start and the step online are one section: a start for another
  // model that waits meanwhile then finds the node online and is refused,
  // instead of replacing the server the node is about to announce.
  std::lock_guard serial(Node::Internals::of(*node).start_mutex);
  auto port = start_serialised(app, node, model_id);
  if (!port) return port;
  // Online names the node as its session registers it, from the first status
  // that says online.
  const std::string peer_id = node_peer_id();
  StateLock l(node);
  auto& in = *l;
  // A stop that came while the server started wins: its server is killed,
  // so going online now would serve from nothing.
  if (in.stop_requested) return std::unexpected(kStoppedByUser);
  in.tasks_done = 0;
  in.tokens = 0;
  in.phase = NodePhase::Online;
  in.error.reset();
  in.peer_id = peer_id;
  in.service_refusal.reset();
  return port;
}

}  // namespace corvane::node
