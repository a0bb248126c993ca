// The local inference node's shared state: NodeInner under one blocking lock,
// the fixed model catalogue, the node folder and the status object the node
// panel reads. Every JSON object here is a generic value (keys written in
// ascending byte order).
//
// Thread rules: the node state (`NodeInner`) is private to `Node`, under its
// one blocking lock; the operations here and in start.h, download.h and
// session.h take that lock for short, bounded sections, never across a wait
// on the network, a child or a timer. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/process.h"

namespace corvane::node {

using fw::json;
using Millis = std::chrono::milliseconds;

// <home>/.corvane/node, home = USERPROFILE, else HOME, else "." (a variable
// counts when it is set and valid UTF-8, even empty). USERPROFILE comes
// first on purpose, unlike the configuration's HOME first: it is where the
// node has always kept its folder, so models downloaded before stay found.
std::filesystem::path default_node_folder();

// The build settings (CMake cache variables of the same names with CV_ in
// front, in upper case).
std::string built_in_node_service_base();
std::string built_in_model_regional_hub();
std::string built_in_model_hub_mirror();
std::string built_in_model_public_hub();
std::string built_in_llama_release_host();
std::vector<std::string> built_in_llama_proxies();  // CV_LLAMA_PROXY_ONE, _TWO
std::string built_in_runtime_release();
std::string built_in_runtime_asset();
std::string built_in_runtime_sha256();

// Every base address, port and time limit of the node. The addresses default
// to the build settings, the rest to the program's values; tests point the
// addresses at fakes on 127.0.0.1 and shorten the limits.
struct NodeSettings {
  // The node's folder: the models and the runtime below it.
  std::filesystem::path node_folder = default_node_folder();
  // The node service; URLs are this base followed by "/register", ...
  std::string node_service_base = built_in_node_service_base();
  // Model sources, tried in this order.
  std::string regional_hub_base = built_in_model_regional_hub();
  std::string hub_mirror_base = built_in_model_hub_mirror();
  std::string public_hub_base = built_in_model_public_hub();
  // The runtime's release host and the prefix proxies placed before its URL
  // (each prefix is followed directly by the whole release URL).
  std::string runtime_release_base = built_in_llama_release_host();
  std::vector<std::string> runtime_proxy_prefixes = built_in_llama_proxies();
  // Build settings: the release tag, its Linux x64 asset and the asset's
  // pinned SHA-256 (hex). With no digest pinned, only an https release URL
  // is fetched (never the proxies).
  std::string runtime_release = built_in_runtime_release();
  std::string runtime_asset = built_in_runtime_asset();
  std::string runtime_sha256 = built_in_runtime_sha256();
  // Trusted root certificates (a PEM file) for the runtime and model
  // downloads in place of the system's; "" = the system's.
  std::string ca_file;

  std::uint16_t port = 4199;  // the local server's port on 127.0.0.1
  int ready_attempts = 120;
  Millis ready_pause{1000};            // before each health probe
  Millis health_probe_timeout{2000};   // each probe
  Millis server_exit_wait{5000};       // a killed server, before a new one takes its port
  Millis download_connect_timeout{30000};
  Millis download_idle_timeout{30000};  // no body byte this long fails the source
  Millis progress_interval{500};
  Millis service_timeout{40000};  // each node-service request
  Millis poll_failed_pause{5000};
  Millis poll_idle_pause{1000};
  Millis local_chat_timeout{300000};  // a whole local chat exchange
  Millis chunk_interval{200};         // relay: a delta chunk only after more than this
  // Replies read whole: a node-service reply (a poll's task, the answer to a
  // post) and a whole local chat reply.
  std::size_t max_service_reply_bytes = std::size_t{1} << 20;
  std::size_t max_local_reply_bytes = std::size_t{64} << 20;
};

// The window event "node-event": one operation, emit a JSON object. Failures
// are the sink's own business; callers never look at them.
class NodeEventSink {
 public:
  virtual ~NodeEventSink() = default;
  virtual void emit(const json& event) = 0;
};
using EventSinkPtr = std::shared_ptr<NodeEventSink>;

// What the node is doing. The node panel reads it as text (node_phase_text).
enum class NodePhase : std::uint8_t { Stopped, Downloading, Starting, Ready, Online, Error };

// "stopped", "downloading", "starting", "ready", "online", "error".
std::string_view node_phase_text(NodePhase phase);

struct NodeInner {
  // The local server this program started (shared with the task that reads
  // its output for as long as it runs).
  std::shared_ptr<fw::Process> child;
  NodePhase phase = NodePhase::Stopped;
  std::optional<std::string> model_id;
  std::optional<std::string> error;
  std::uint64_t tasks_done = 0;
  std::uint64_t tokens = 0;
  bool stop_requested = false;
  // The current node session's own stop (stop_node_server cancels it).
  fw::CancelToken session_stop;
  // Killed servers not yet known to have exited (a new one waits for them).
  std::vector<std::shared_ptr<fw::Process>> killed;
  std::set<std::string> downloading;  // model ids with a running download task
  // Per model: why its last download failed, until it is asked for again or
  // succeeds. The panel-wide `error` names only a failure that ended the
  // last running download.
  std::map<std::string, std::string> download_errors;
  // The name the node registers with ("desk-" + the machine name), from the
  // moment it goes online.
  std::optional<std::string> peer_id;
  // The node service's last refusal (an answer outside 2xx to the
  // registration or a poll), until a poll is answered inside 2xx. The
  // session goes on polling either way; this is what the panel says.
  std::optional<std::string> service_refusal;
};

// The node: its settings, and its state, which only the node's own files
// touch (through Node::Internals, node/internal.h); the rest of the program
// calls the operations.
class Node {
 public:
  explicit Node(NodeSettings s);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeSettings settings;

  // The node files' way in: the state under its lock and the start
  // serialisation.
  struct Internals;

 private:
  std::mutex mutex_;  // the one blocking lock over inner_
  NodeInner inner_;
  std::unique_ptr<Internals> internals_;
};
using SharedNode = std::shared_ptr<Node>;

// new_node_state: a fresh state with the initial values.
SharedNode new_node_state(NodeSettings settings = {});

struct CatalogueEntry {
  std::string id;
  std::string file;
  std::uint32_t size_mb = 0;
  std::string tier;
  std::string desc;
  std::vector<std::string> urls;  // 3, in the order they are tried
};

std::vector<CatalogueEntry> model_catalogue(const NodeSettings& s = {});
struct CatalogueSource {
  std::string id, file;
  std::uint32_t size_mb = 0;
  std::string tier, desc, hub_repo, mirror_repo;
};
CatalogueEntry catalogue_entry(const CatalogueSource& src, const NodeSettings& s = {});
std::optional<CatalogueEntry> find_catalogue_entry(const std::string& id,
                                                   const NodeSettings& s = {});
json catalogue_to_json(const NodeSettings& s, const CatalogueEntry& e);

// A model file counts as downloaded when it is a file of more than 1,000,000 bytes.
inline constexpr std::uintmax_t kDownloadedMinBytes = 1'000'000;
bool model_downloaded(const NodeSettings& s, const CatalogueEntry& e);

// The settings' node folder, created with every missing folder above it
// owner-only, 0700 (failures ignored), and its models folder likewise.
std::filesystem::path node_dir(const NodeSettings& s);
std::filesystem::path models_dir(const NodeSettings& s);
std::filesystem::path llama_server_path(const NodeSettings& s);  // node_dir/llama/llama-server
std::string node_machine_name();            // lower-cased
std::string node_peer_id();                 // "desk-" + node_machine_name()
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder,
                                                         const std::string& name);

// Sets the phase and replaces the error (none clears it), whatever the phase
// was. The node's own steps do not use it: each sets its phase itself, and a
// download leaves an online or starting node as it is.
void set_node_phase(const SharedNode& node, NodePhase phase, std::optional<std::string> error);
void record_node_task(const SharedNode& node, std::uint64_t tokens);
// Clears the stop request, so that a stop which came before a start does not
// end it.
void clear_stop_request(const SharedNode& node);
// The same unless the node is online: then false, and nothing changes.
bool clear_stop_request_unless_online(const SharedNode& node);
// Sets the stop request, stops the current session, kills the server (not
// waiting for it) and sets the phase Stopped.
void stop_node_server(const SharedNode& node);
json node_status_json(const SharedNode& node);

// The local server's OpenAI-style base URL: "http://127.0.0.1:<port>/v1".
std::string local_server_base_url(std::uint16_t port);

}  // namespace corvane::node
