// The MCP bridge's inner parts: the pending-reply table, the stdin line
// writer, requests and the stdout reader. Only the bridge and its tests use
// these; callers go through mcp_bridge.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "base/process.h"
#include "base/wait.h"
#include "mcp_bridge/mcp_bridge.h"

namespace fw {

// Request id -> the one-shot slot its waiter listens on. Shared by the server
// record and its stdout reader.
struct McpPendingTable {
  std::mutex lock;
  std::unordered_map<std::uint64_t, OneShotSender<json>> waiting;
  // Set when the server's output ended: nothing will be answered any more, so
  // every waiter is failed and no new one is kept.
  bool closed = false;
  // Why, when it is not simply the end of the output (a line past the
  // bound): the waiters' error then. Empty: kMcpChannelClosed.
  std::string closed_reason;
};

// Inserts the waiter for id; call with table.lock held. On a closed table the
// sender is dropped at once, which its receiver sees as a closed channel.
void insert_pending_mcp_request(McpPendingTable& table, std::uint64_t id,
                                OneShotSender<json> sender);

// The stdin lock: held for one whole line; a writer waits for it until its
// deadline or its token. A held flag under a plain mutex and a condition
// variable, which thread checkers follow (a timed mutex's timed wait they do
// not). Lockable, so std::lock_guard works with it.
class McpStdinLock {
 public:
  // Takes the lock; false once the deadline has passed or the token is cancelled.
  bool lock_until(clock::MonoTime deadline, const CancelToken& token);
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// The child's input pipe under its own lock. Whole lines are written under
// the lock, so concurrent writers never interleave.
struct McpStdin {
  explicit McpStdin(std::shared_ptr<Process> p, Millis limit = kMcpRequestTimeout)
      : process(std::move(p)), write_limit(limit) {}
  McpStdinLock lock;
  std::shared_ptr<Process> process;
  const Millis write_limit;  // bound of one line's lock wait and write
  bool open = true;
  void close();  // ends the child's input (takes the lock)
};

// The line writer: the text and one "\n", both under the stdin lock. The lock
// wait and the write end at the deadline or the token. A write that timed out
// or stopped inside the line leaves the stream unusable: it closes the input
// and `broken` is set, so the caller can mark the server dead.
std::expected<void, std::string> write_mcp_line(McpStdin& in, std::string_view text,
                                                clock::MonoTime deadline, const CancelToken& token,
                                                bool* broken = nullptr);

// The bridge's side of one server: its pipes, the pending-reply table and
// the request ids.
struct McpServer::Io {
  std::shared_ptr<McpStdin> stdin;  // null: absent
  std::shared_ptr<Process> child;   // null once taken out for termination
  std::shared_ptr<McpPendingTable> pending = std::make_shared<McpPendingTable>();
  std::atomic<std::uint64_t> next_id{1};
  Millis request_timeout = kMcpRequestTimeout;
};

// A record with no pipes, as a failed start leaves nothing to speak to.
std::unique_ptr<McpServer> make_mcp_server(Millis request_timeout = kMcpRequestTimeout);

// Sends one request and waits (settings' limit) for its reply's "result".
// The write of the line is bounded by the same limit and the token; a write
// that does not get through marks the server dead (its output is no longer
// trusted, so every waiter fails and later requests fail at once).
std::expected<json, std::string> mcp_request(McpServer& server, std::string_view method,
                                             json params,
                                             const CancelToken& token = CancelToken::none());
// Sends one notification; no id, no reply awaited.
std::expected<void, std::string> mcp_notify(McpServer& server, std::string_view method, json params,
                                            const CancelToken& token = CancelToken::none());

// One line of a server's output (a trailing CR dropped): a reply goes to its
// waiter, a request from the server is answered through `answer_to` (when
// not null), anything else is dropped.
void route_mcp_line(std::string_view line, const std::shared_ptr<McpPendingTable>& table,
                    const std::shared_ptr<McpStdin>& answer_to);

// Body of a server's stdout reader task: routes every reply line to its
// waiter, answers requests from the server with "method not found" (written
// through `answer_to`), and when the output ends fails every waiter and marks
// the table closed. A line longer than `max_line_bytes` (the unfinished one
// included, so the buffer never holds much more) kills the server's group and
// closes the table with kMcpLineTooLong for `server`.
void mcp_stdout_reader(std::shared_ptr<Process> process, std::shared_ptr<McpPendingTable> pending,
                       std::shared_ptr<McpStdin> answer_to, std::string server,
                       std::size_t max_line_bytes = kMcpMaxLineBytes);

// The bound as the texts show it: "64 MiB", "4 KiB", or bytes.
std::string mcp_byte_size_text(std::size_t bytes);

// Starts the process, runs the handshake and lists the tools. On any failure
// after the start the child is killed and reaped.
std::expected<std::unique_ptr<McpServer>, std::string> spawn_stdio_server(
    std::string_view name, const std::vector<std::string>& command,
    const McpSettings& settings = {});

}  // namespace fw
