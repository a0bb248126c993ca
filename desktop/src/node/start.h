// Starting the local inference server (`llama-server` on 127.0.0.1 at the
// node's port) for a catalogue model, fetching and unpacking its runtime when
// it is missing. Calls are serialised per node state; the state lock is taken
// only for short sections.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "node/state.h"

namespace corvane::node {

inline constexpr const char* kUnknownLocalModel = "unknown local model";
inline constexpr const char* kModelNotDownloaded = "model not downloaded yet";
inline constexpr const char* kRuntimeDownloadFailed = "llama.cpp runtime download failed: ";
inline constexpr const char* kUnpackFailed = "Expand-Archive failed: ";
inline constexpr const char* kServerNotInPackage = "llama-server.exe not found in package";
inline constexpr const char* kSpawnFailed = "spawn llama-server: ";
inline constexpr const char* kStoppedByUser = "stopped by user";
inline constexpr const char* kStartTimeout = "llama-server start timeout";
inline constexpr const char* kRuntimeMessage = "downloading llama.cpp runtime...";
inline constexpr const char* kServerExecutable = "llama-server";
// Followed by the exit status, ": " and the end of the server's output.
inline constexpr const char* kServerExited = "llama-server exited at start with status ";

// "port <port> on 127.0.0.1 is already in use by another server"
std::string port_in_use_message(std::uint16_t port);

// "node is sharing <id> to the network — stop the node first, or chat with the same model"
std::string sharing_conflict_message(const std::string& model_id);

// Makes sure the local server runs with the model and answers its health
// probe; gives the port. Emits {"kind":"runtime",...} when the runtime is
// fetched. Blocks for up to ready_attempts × (ready_pause + probe). A port
// that answers before the server is started is refused
// (port_in_use_message); a server that exits during the wait fails the start
// at once (kServerExited, its status and the end of its error output); a stop
// request seen at any point fails it with kStoppedByUser. Every failure after
// the spawn kills and reaps the server it started, and every failure after
// the phase "starting" was set leaves the node "stopped" (its counters
// untouched).
std::expected<std::uint16_t, std::string> start_node(const EventSinkPtr& app,
                                                     const SharedNode& node,
                                                     const std::string& model_id);

// start_node, and then, in the same serialised section, the node goes
// online: the counters are reset and the phase becomes "online" (a stop
// request seen by then fails it with kStoppedByUser). A start for another
// model waiting meanwhile meets the sharing refusal.
std::expected<std::uint16_t, std::string> start_node_online(const EventSinkPtr& app,
                                                            const SharedNode& node,
                                                            const std::string& model_id);

// The runtime's URLs in the order tried: the release host, then each proxy
// prefix followed by the release URL. With no digest pinned only an https
// release URL remains.
std::vector<std::string> runtime_urls(const NodeSettings& s);

// Unpacks a zip (or tar) archive into dest. Entries with an absolute path or a
// ".." part, entries other than files, folders and links (device nodes,
// pipes), links whose target is absolute or has a ".." part, and hard links
// to links are refused; nothing is written through a link. Every link
// then leads down from its own folder. Everything unpacked is owner-only:
// folders 0700, files with their owner's bits alone.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest);

// Why the runtime was not installed; the caller keeps the archive or not by
// the kind.
enum class InstallFailure : std::uint8_t {
  Unpack,    // kUnpackFailed + the reason: not unpacked, or not moved into place
  NoServer,  // kServerNotInPackage: unpacked, but no llama-server in it
};
struct InstallError {
  InstallFailure kind = InstallFailure::Unpack;
  std::string text;
};

// Unpacks the runtime archive into a fresh folder beside runtime_dir and
// moves the folder holding llama-server (with its libraries) to runtime_dir,
// replacing what was there. The fresh folder is removed either way.
std::expected<void, InstallError> install_runtime(const std::filesystem::path& archive,
                                                  const std::filesystem::path& runtime_dir);

}  // namespace corvane::node
