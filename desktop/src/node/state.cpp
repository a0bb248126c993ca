/*
 * Keeps the state that a node's starts, its session and its status view share, and derives from
 * NodeSettings the model catalogue, the download URLs and the folders. The stop request links the
 * parts: stop_node_server sets it, start_server and run_node_session check it and give up, and it
 * stays set until one of the two clear functions resets it. Killed servers pass from `child` to
 * `killed`, where a later stop, status call or start collects them. The functions that take a
 * SharedNode lock the state themselves, while reap_killed relies on its caller's lock.
 */
#include "node/state.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http.h"
#include "base/saturate.h"
#include "base/utf8.h"
#include "config/config.h"
#include "node/internal.h"

namespace corvane::node {

namespace fsys = std::filesystem;

std::string built_in_node_service_base() { return CV_NODE_SERVICE_BASE; }
std::string built_in_model_regional_hub() { return CV_MODEL_REGIONAL_HUB; }
std::string built_in_model_hub_mirror() { return CV_MODEL_HUB_MIRROR; }
std::string built_in_model_public_hub() { return CV_MODEL_PUBLIC_HUB; }
std::string built_in_llama_release_host() { return CV_LLAMA_RELEASE_HOST; }
std::vector<std::string> built_in_llama_proxies() {
  return {CV_LLAMA_PROXY_ONE, CV_LLAMA_PROXY_TWO};
}
std::string built_in_runtime_release() { return CV_LLAMA_RUNTIME_RELEASE; }
std::string built_in_runtime_asset() { return CV_LLAMA_RUNTIME_ASSET; }
std::string built_in_runtime_sha256() { return CV_LLAMA_RUNTIME_SHA256; }

std::string http_status_error(const std::string& url, int status) {
  return fmt::format("{}: HTTP {}", url, fw::http::status_text(status));
}

// Gives the URL that worked, or the failure with a flag telling whether the list ran out (true) or
// one attempt ended it (false). If two URLs both answer NextSource, with "a" and then "b", the
// result is {true, "b"}; an empty list gives true with an empty text.
std::expected<std::string, SourcesFailed> try_sources_in_order(
    const std::vector<std::string>& urls,
    const std::function<SourceAttempt(const std::string& url)>& attempt) {
  std::string last;
  for (const auto& url : urls) {
    SourceAttempt a;
    // Again repeats the same URL with no limit here, so `attempt` itself has to stop answering it
    // at some point.
    do {
      a = attempt(url);
    } while (a.step == SourceStep::Again);
    switch (a.step) {
      case SourceStep::Done:
        return url;
      case SourceStep::Fail:
        return std::unexpected(SourcesFailed{false, std::move(a.message)});
      // The loop above never leaves with Again; the case only completes the switch.
      case SourceStep::Again:
      case SourceStep::NextSource:
        last = std::move(a.message);
        break;
    }
  }
  return std::unexpected(SourcesFailed{true, std::move(last)});
}

Node::Node(NodeSettings s) : settings(std::move(s)), internals_(std::make_unique<Internals>()) {}
// Defined here because the unique_ptr needs the complete Internals type to delete it.
Node::~Node() = default;

SharedNode new_node_state(NodeSettings settings) {
  return std::make_shared<Node>(std::move(settings));
}

// The order of the URLs is regional hub, mirror, public hub. The first has its own repository name
// and a "/models/" prefix; the other two share mirror_repo and differ only in their base.
CatalogueEntry catalogue_entry(const CatalogueSource& src, const NodeSettings& s) {
  CatalogueEntry e{src.id, src.file, src.size_mb, src.tier, src.desc, {}};
  e.urls = {
      fmt::format("{}/models/{}/resolve/main/{}", s.regional_hub_base, src.hub_repo, src.file),
      fmt::format("{}/{}/resolve/main/{}", s.hub_mirror_base, src.mirror_repo, src.file),
      fmt::format("{}/{}/resolve/main/{}", s.public_hub_base, src.mirror_repo, src.file),
  };
  return e;
}

// The sources are fixed, but the entries are built anew on each call because their URLs depend on
// the settings passed in.
std::vector<CatalogueEntry> model_catalogue(const NodeSettings& s) {
  static const CatalogueSource kSources[] = {
#include "node/catalogue.inc"
  };
  std::vector<CatalogueEntry> out;
  for (const auto& src : kSources) out.push_back(catalogue_entry(src, s));
  return out;
}

std::optional<CatalogueEntry> find_catalogue_entry(const std::string& id, const NodeSettings& s) {
  for (auto& e : model_catalogue(s)) {
    if (e.id == id) return std::move(e);
  }
  return std::nullopt;
}

// A file of exactly kDownloadedMinBytes still counts as not downloaded, and so does one whose
// status or size cannot be read.
bool model_downloaded(const NodeSettings& s, const CatalogueEntry& e) {
  std::error_code ec;
  const auto path = models_dir(s) / e.file;
  auto st = fsys::status(path, ec);
  if (ec || !fsys::is_regular_file(st)) return false;
  auto size = fsys::file_size(path, ec);
  return !ec && size > kDownloadedMinBytes;
}

json catalogue_to_json(const NodeSettings& s, const CatalogueEntry& e) {
  return json{{"desc", e.desc},         {"downloaded", model_downloaded(s, e)},
              {"file", e.file},         {"id", e.id},
              {"size_mb", e.size_mb},   {"tier", e.tier}};
}

namespace {


// Owner-only, as everything under ~/.corvane; a failure shows later, at the
// file operation.
fsys::path ensure_dir(fsys::path p) {
  (void)fw::fs::create_private_folders(p);
  return p;
}

}  // namespace

fsys::path default_node_folder() {
  return fw::home_folder({"USERPROFILE", "HOME"}) / fmt::format(".{}", fw::kProgramName) / "node";
}

// Asking for this path also creates the folder, so the paths built on it have a parent to be
// written into.
fsys::path node_dir(const NodeSettings& s) { return ensure_dir(s.node_folder); }

fsys::path models_dir(const NodeSettings& s) { return ensure_dir(node_dir(s) / "models"); }

fsys::path llama_server_path(const NodeSettings& s) {
  return node_dir(s) / "llama" / "llama-server";
}

std::string node_machine_name() {
  std::optional<std::string> name = fw::env_text("COMPUTERNAME");
  if (!name) name = fw::env_text("HOSTNAME");
  if (!name) {
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
    // off.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && fw::utf8::is_valid(buf)) {
      name = std::string(buf);
    }
  }
  return fw::utf8::to_lower(name.value_or("unknown"));
}

// Derived from the machine name on each call and not stored: "Studio" gives "desk-studio".
// start_node_online and run_node_session each call it and agree as long as the name stays the
// same.
std::string node_peer_id() { return "desk-" + node_machine_name(); }

// Searches depth first and returns the first match in directory order, which is unspecified, so
// with several files of that name any of them may be returned.
std::optional<fsys::path> find_file_recursive(const fsys::path& folder, const std::string& name) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Links are not followed: an unpacked archive cannot point the search
    // (or the copy after it) outside its folder, and a loop cannot recurse.
    auto st = it->symlink_status(ec);
    // An entry whose status cannot be read is skipped instead of ending the search.
    if (ec) {
      ec.clear();
      continue;
    }
    if (fsys::is_regular_file(st) && it->path().filename().string() == name) return it->path();
    if (fsys::is_directory(st)) {
      if (auto hit = find_file_recursive(it->path(), name)) return hit;
    }
  }
  return std::nullopt;
}

// The caller must hold the state lock. try_wait does not block, so a server still exiting stays in
// the list for a later call.
void reap_killed(NodeInner& in) {
  std::erase_if(in.killed, [](const auto& p) { return p->try_wait().has_value(); });
}

std::string_view node_phase_text(NodePhase phase) {
  switch (phase) {
    case NodePhase::Stopped: return "stopped";
    case NodePhase::Downloading: return "downloading";
    case NodePhase::Starting: return "starting";
    case NodePhase::Ready: return "ready";
    case NodePhase::Online: return "online";
    case NodePhase::Error: return "error";
  }
  return "stopped";
}

// Passing no error clears the one left by an earlier phase.
void set_node_phase(const SharedNode& node, NodePhase phase, std::optional<std::string> error) {
  StateLock in(node);
  in->phase = phase;
  in->error = std::move(error);
}

void record_node_task(const SharedNode& node, std::uint64_t tokens) {
  StateLock in(node);
  in->tasks_done += 1;
  // Stays at the maximum instead of wrapping to a small number.
  in->tokens = fw::saturating_add(in->tokens, tokens);
}

// Has to come before a start that follows a stop: the start functions do not reset the request
// themselves and would fail with kStoppedByUser.
void clear_stop_request(const SharedNode& node) {
  StateLock in(node);
  in->stop_requested = false;
}

// The test and the reset share one locked section, so start_node_online cannot set Online between
// them. When it returns false, the request is left as it was.
bool clear_stop_request_unless_online(const SharedNode& node) {
  StateLock in(node);
  if (in->phase == NodePhase::Online) return false;
  in->stop_requested = false;
  return true;
}

// The flag is what loops and checks look at; the cancelled token also cuts short a poll or pause
// the session is in. The phase reads "stopped" at once, even while the killed server is still
// exiting.
void stop_node_server(const SharedNode& node) {
  StateLock l(node);
  auto& in = *l;
  in.stop_requested = true;
  in.session_stop.cancel();
  if (in.child) {
    in.child->kill_group();
    // Not waited for here; the next start waits (bounded) before it takes
    // the port, and reaps it.
    in.killed.push_back(std::move(in.child));
  }
  reap_killed(in);
  in.phase = NodePhase::Stopped;
  // The session is over: what the service said to it no longer holds.
  in.service_refusal.reset();
}

json node_status_json(const SharedNode& node) {
  StateLock l(node);
  auto& in = *l;
  // Status calls also collect exited servers, so these do not have to wait for the next start or
  // stop.
  reap_killed(in);
  json models = json::array();
  const NodeSettings& s = node->settings;
  for (const auto& e : model_catalogue(s)) {
    json m = catalogue_to_json(s, e);
    // The key is present only for a model with a recorded error, unlike the top-level fields,
    // which are null when unset.
    if (auto f = in.download_errors.find(e.id); f != in.download_errors.end()) {
      m["download_error"] = f->second;
    }
    models.push_back(std::move(m));
  }
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present; a failed
  // lookup counts as absent.
  const bool runtime_present = fsys::exists(fsys::symlink_status(llama_server_path(s), ec));
  return json{{"error", in.error ? json(*in.error) : json(nullptr)},
              {"llama_server", runtime_present},
              {"model_id", in.model_id ? json(*in.model_id) : json(nullptr)},
              {"models", std::move(models)},
              {"peer_id", in.peer_id ? json(*in.peer_id) : json(nullptr)},
              {"phase", node_phase_text(in.phase)},
              {"service_refusal", in.service_refusal ? json(*in.service_refusal) : json(nullptr)},
              {"tasks_done", in.tasks_done},
              {"tokens", in.tokens}};
}

std::string local_server_base_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/v1", port);
}

}  // namespace corvane::node
