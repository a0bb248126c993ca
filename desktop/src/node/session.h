// Lending the machine to the node service: the session task (register,
// poll, run each task on the local server, report) and the local chat relay
// that streams a task's reply to the service in paced chunks.
//
// Thread rules: a session is one task; it takes the node lock only to read
// the stop request and inside record_node_task. Every request carries its
// own time limit from NodeSettings.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/http.h"
#include "node/state.h"

namespace corvane::node {

// A streamed local reply whose connection closed before "data: [DONE]" when
// nothing else marked the body's end.
inline constexpr const char* kStreamCut =
    "local server's stream was cut: the connection closed before its end";

// "local server reply larger than <limit> bytes"
std::string local_reply_too_large_message(std::size_t limit);

// The local server's reply: status and headers received, body still to read
// before `deadline` (the whole exchange's limit).
struct LocalReply {
  std::unique_ptr<fw::http::Stream> body;
  fw::clock::MonoTime deadline;
};

// {"max_tokens":512,"messages":…,"model":"local","stream":…,"temperature":0.7}
json local_chat_body(const json& messages, bool stream);

// POSTs one chat request to http://127.0.0.1:<port>/v1/chat/completions
// under local_chat_timeout; the failure text is the client's. A whole reply
// is read within max_local_reply_bytes (local_reply_too_large_message).
std::expected<LocalReply, std::string> send_local_chat(const NodeSettings& s,
                                                       const json& messages, std::uint16_t port,
                                                       bool stream);

struct RelayTask {
  std::string task_id;
  std::string peer_id;
  json messages;
  std::uint16_t port = 0;
  SharedNode node;
  EventSinkPtr app;
};

// Runs a streamed task: delta chunks at most every chunk_interval, then the
// final chunk with usage and latency, the count, and {"kind":"done"}. A
// failed request, an error status (local_error_text), a body that breaks off
// or one without framing that closes before "[DONE]" (kStreamCut) posts the
// failure chunk {"error":…} instead of the final one and counts nothing.
void relay_stream_task(const RelayTask& task);

struct NodeSessionArgs {
  EventSinkPtr app;
  SharedNode node;
  std::string model_id;
  std::string tier;
  std::string api_key;  // may be empty
  std::uint16_t port = 0;
};

json register_body(const NodeSessionArgs& a, const std::string& peer_id);

// Starts the session as a detached task with a stop token of its own (the
// previous session's is cancelled); stop_node_server stops it.
void spawn_node_session(NodeSessionArgs args);

// The session body; returns after it has seen the stop request (or `stop`).
void run_node_session(const NodeSessionArgs& args, const fw::CancelToken& stop);

}  // namespace corvane::node
