// JSON-RPC over a child's pipes: the line writer, requests with their
// pending-reply table, notifications and the stdout reader.
#include <cerrno>
#include <utility>
#include "base/fs.h"

#include <fmt/format.h>

#include "base/task.h"
#include "base/utf8.h"
#include "mcp_bridge/mcp_bridge.h"

namespace fw {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMethodNotFound = -32601;

// The OS text of the write that just failed. Process::write_stdin reports a
// bool only; errno still holds the failed write's code.
std::string last_write_error(int saved_errno) {
  if (saved_errno == 0) return "broken pipe";
  return fs::errno_text(saved_errno);
}

bool write_bytes(Process& p, std::string_view bytes, std::string& error) {
  errno = 0;
  if (p.write_stdin(bytes)) return true;
  error = last_write_error(errno);
  return false;
}

bool is_reply_id(const json& id) {
  if (id.is_number_unsigned()) return true;
  return id.is_number_integer() && id.get<std::int64_t>() >= 0;
}

// A request from the server: we offer no methods, so the answer is always
// "method not found". It goes out on its own task so the reader never waits
// on the stdin lock (a writer holding it may be blocked on a full pipe that
// the server drains only after we read its output).
void answer_server_request(const std::shared_ptr<McpStdin>& in, const json& id) {
  if (!in) return;
  json answer = {{"error", {{"code", kMethodNotFound}, {"message", "Method not found"}}},
                 {"id", id},
                 {"jsonrpc", "2.0"}};
  spawn_task("mcp-answer", [in, text = dump_json(answer)] {
    (void)write_mcp_line(*in, text);
  }).detach();
}

void route_line(std::string_view line, McpPendingTable& pending,
                const std::shared_ptr<McpStdin>& answer_to) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() != '{') return;
  // An invalid line is skipped like any other unreadable line; it does not
  // end the reader.
  if (!utf8::is_valid(line)) return;
  auto msg = parse_json(line);
  if (!msg || !msg->is_object()) return;
  auto id = msg->find("id");
  if (msg->contains("method")) {
    // Only messages without "method" are replies; a notification is dropped.
    if (id != msg->end() && !id->is_null()) answer_server_request(answer_to, *id);
    return;
  }
  if (id == msg->end() || !is_reply_id(*id)) return;
  const auto key = id->get<std::uint64_t>();
  std::lock_guard l(pending.lock);
  auto it = pending.waiting.find(key);
  if (it == pending.waiting.end()) return;
  auto sender = std::move(it->second);
  pending.waiting.erase(it);
  sender.send(std::move(*msg));
}

void close_table(McpPendingTable& pending) {
  std::unordered_map<std::uint64_t, OneShotSender<json>> dropped;
  {
    std::lock_guard l(pending.lock);
    pending.closed = true;
    dropped.swap(pending.waiting);
  }
  // Destroying the senders wakes each waiter with "channel closed".
}

void remove_pending(McpPendingTable& pending, std::uint64_t id) {
  std::lock_guard l(pending.lock);
  pending.waiting.erase(id);
}

}  // namespace

void insert_pending_mcp_request(McpPendingTable& table, std::uint64_t id,
                                OneShotSender<json> sender) {
  if (table.closed) return;  // sender dropped here: the waiter sees a closed channel
  table.waiting.insert_or_assign(id, std::move(sender));
}

void McpStdin::close() {
  std::lock_guard l(lock);
  if (open && process) process->close_stdin();
  open = false;
}

std::expected<void, std::string> write_mcp_line(McpStdin& in, std::string_view text) {
  std::lock_guard l(in.lock);
  std::string error;
  if (!in.open || !in.process) {
    return std::unexpected(fmt::format(fmt::runtime(kMcpWriteFailed), "stdin closed"));
  }
  if (!write_bytes(*in.process, text, error)) {
    return std::unexpected(fmt::format(fmt::runtime(kMcpWriteFailed), error));
  }
  if (!write_bytes(*in.process, "\n", error)) {
    return std::unexpected(fmt::format(fmt::runtime(kMcpNewlineFailed), error));
  }
  // The pipe is written unbuffered: the bytes are with the child once write
  // returns, so there is nothing left to flush.
  return {};
}

McpServer::~McpServer() {
  if (stdin) stdin->close();
  // Releasing the record leaves the process running; a background reaper
  // collects it when it exits.
  if (child) child->detach();
}

bool McpServer::is_live() const {
  std::lock_guard l(pending->lock);
  return !pending->closed;
}

std::vector<McpTool> McpServer::tool_list() {
  std::lock_guard l(tools_lock);
  return tools;
}

std::expected<json, std::string> mcp_request(McpServer& server, std::string_view method,
                                             json params) {
  const std::uint64_t id = server.next_id.fetch_add(1);
  json message = {{"id", id},
                  {"jsonrpc", "2.0"},
                  {"method", std::string(method)},
                  {"params", std::move(params)}};
  const std::string text = dump_json(message);

  auto [sender, receiver] = make_oneshot<json>();
  {
    // In the table before a byte is written, so an instant reply finds us.
    std::lock_guard l(server.pending->lock);
    insert_pending_mcp_request(*server.pending, id, std::move(sender));
  }
  if (!server.stdin) {
    remove_pending(*server.pending, id);
    return std::unexpected(std::string(kMcpNoStdin));
  }
  if (auto w = write_mcp_line(*server.stdin, text); !w) {
    remove_pending(*server.pending, id);
    return std::unexpected(w.error());
  }

  auto got = receiver.recv(deadline_in(server.request_timeout), CancelToken::none());
  switch (got.outcome) {
    case WaitOutcome::Ready:
      break;
    case WaitOutcome::Gone:
      return std::unexpected(std::string(kMcpChannelClosed));
    case WaitOutcome::TimedOut:
    case WaitOutcome::Cancelled:
      // Removing the entry makes a late reply find nobody.
      remove_pending(*server.pending, id);
      return std::unexpected(fmt::format(fmt::runtime(kMcpTimedOut), method));
  }
  const json& reply = *got.value;
  if (auto e = reply.find("error"); e != reply.end()) {
    return std::unexpected(fmt::format(fmt::runtime(kMcpRpcError), dump_json(*e)));
  }
  if (auto r = reply.find("result"); r != reply.end()) return *r;
  return std::unexpected(std::string(kMcpNoResult));
}

std::expected<void, std::string> mcp_notify(McpServer& server, std::string_view method,
                                            json params) {
  json message = {
      {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  const std::string text = dump_json(message);
  if (!server.stdin) return std::unexpected(std::string(kMcpNoStdin));
  return write_mcp_line(*server.stdin, text);
}

void mcp_stdout_reader(std::shared_ptr<Process> process, std::shared_ptr<McpPendingTable> pending,
                       std::shared_ptr<McpStdin> answer_to) {
  LineBuffer lines;
  std::string chunk;
  for (;;) {
    chunk.clear();
    auto st = process->read_stdout(chunk, kReadChunk, deadline_in(kForever), CancelToken::none());
    if (st == ReadStatus::TimedOut) continue;
    if (st != ReadStatus::Data) break;
    lines.feed(chunk);
    while (auto line = lines.next_line()) route_line(*line, *pending, answer_to);
  }
  // A last line without its line feed is still a line.
  if (auto rest = lines.take_rest(); !rest.empty()) route_line(rest, *pending, answer_to);
  close_table(*pending);
}

}  // namespace fw
