// Implementation detail of the node module shared by its .cpp files.
#pragma once

#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "base/sse.h"
#include "node/state.h"

namespace corvane::node {

inline constexpr const char* kUserAgent = "Corvane-Desktop/0.3";

struct Node::Internals {
  static Internals& of(Node& node) { return *node.internals_; }
  static std::mutex& state_mutex(Node& node) { return node.mutex_; }
  static NodeInner& state(Node& node) { return node.inner_; }

  // start_node runs one call at a time: two starts never write, unpack or
  // spawn into the same files and port at once.
  std::mutex start_mutex;
};

// The node state under its lock, held for the life of this object (short,
// bounded sections: never across a wait). The node's files change the state
// only through it; tests look at and arrange states through it too.
class StateLock {
 public:
  explicit StateLock(Node& node)
      : lock_(Node::Internals::state_mutex(node)), state_(Node::Internals::state(node)) {}
  explicit StateLock(const SharedNode& node) : StateLock(*node) {}
  // Only if the lock is free now (owns_lock tells).
  StateLock(Node& node, std::try_to_lock_t)
      : lock_(Node::Internals::state_mutex(node), std::try_to_lock),
        state_(Node::Internals::state(node)) {}
  bool owns_lock() const { return lock_.owns_lock(); }
  NodeInner& operator*() const { return state_; }
  NodeInner* operator->() const { return &state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  NodeInner& state_;
};

// Anything at the path (a link is not followed).
inline bool exists_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Drops killed servers that have exited (reaping them). Call under the lock.
void reap_killed(NodeInner& in);

// Emits when a sink is there.
inline void emit(const EventSinkPtr& sink, const json& event) {
  if (sink) sink->emit(event);
}

// "<url>: HTTP 404 Not Found" and friends.
std::string http_status_error(const std::string& url, int status);

// What one download source gave. Again: the same source once more (it sent
// part of what is missing, or the partial file was dropped to start over);
// NextSource: this source failed, the next may serve; Fail: the whole step
// failed (a file that cannot be written, a body that does not verify).
enum class SourceStep : std::uint8_t { Done, Again, NextSource, Fail };
struct SourceAttempt {
  SourceStep step = SourceStep::Fail;
  std::string message;  // why, for every step but Done
};
struct SourcesFailed {
  bool every_source_failed = true;  // false: a source failed the whole step
  std::string message;              // the last source's, or the failing one's
};
// Tries the sources in order until one is done (its URL is the result) or
// fails the whole step; each NextSource's message replaces the last one.
std::expected<std::string, SourcesFailed> try_sources_in_order(
    const std::vector<std::string>& urls,
    const std::function<SourceAttempt(const std::string& url)>& attempt);

// POSTs a JSON body to the node service (base + path) under its time limit
// and waits; at most max_service_reply_bytes of the answer are read. Most
// callers do not look at the outcome.
std::expected<fw::http::Response, fw::http::Error> post_to_service(const NodeSettings& s,
                                                                   const std::string& path,
                                                                   const json& body);

// "HTTP <status>: <the start of its body>" (without the body part when it
// is empty): a refusal of the node service as the panel shows it.
std::string service_refusal_text(int status, std::string_view body);

// What a poll reply asks for: a task, or nothing (not JSON, not an object, no
// "task_id": idle).
struct PolledTask {
  std::string task_id;  // "" unless "task_id" is a string
  json messages;        // whatever "messages" holds; [] when absent
  bool stream = false;  // only the JSON value true
};
std::optional<PolledTask> polled_task(std::string_view reply_body);

// A whole local reply as a task result: the parsed body ({"error":"bad json"}
// when it is not JSON) and its "/usage/completion_tokens" (0 unless a
// non-negative integer).
struct WholeResult {
  json result;
  std::uint64_t tokens = 0;
};
WholeResult whole_result(std::string_view body);

// "local server answered HTTP <status>: <the start of its body>", the body
// cut as the model's error answers are.
std::string local_error_text(int status, std::string_view body);

struct LocalReply;
// The rest of a local reply's body: refused past max_local_reply_bytes, and a
// failure (local_error_text) for an error status.
std::expected<std::string, std::string> read_local_reply(const NodeSettings& s, LocalReply& reply);

// A Content-Range value: "bytes 100-199/200", "bytes 100-199/*" (size not
// known) or "bytes */200" (the answer to a range past the end); none for
// anything else.
struct ContentRange {
  std::optional<std::uint64_t> first;  // none for "bytes */N"
  std::optional<std::uint64_t> size;   // none for ".../*"
};
std::optional<ContentRange> parse_content_range(const std::optional<std::string>& v);

// The relay's reading of a streamed local reply: server-sent events, their
// content deltas (gathered until taken), the last usage value and "[DONE]".
class RelayReader {
 public:
  // An error when one event grows past the reader's limit.
  std::expected<void, std::string> feed(std::string_view bytes);
  std::string take_pending() { return std::exchange(pending_, {}); }
  bool has_pending() const { return !pending_.empty(); }
  std::uint64_t count() const { return count_; }  // non-empty deltas so far
  const json& usage() const { return usage_; }    // null until one came
  bool done_seen() const { return done_; }

 private:
  void take_event(std::string_view raw);
  void take_line(std::string_view line);
  fw::sse::EventReader events_;
  std::string pending_;
  std::uint64_t count_ = 0;
  json usage_ = nullptr;
  bool done_ = false;
};

}  // namespace corvane::node
