// JSON-RPC over a child's pipes: the line writer, requests with their
// pending-reply table, notifications and the stdout reader.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/byte_size.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf8.h"
#include "mcp_bridge/internal.h"

namespace fw {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMethodNotFound = -32601;

// Why one write did not get through, for the {error} of the write texts.
std::string write_error_text(const WriteResult& w) {
  switch (w.outcome) {
    case WaitOutcome::TimedOut:
      return "the server stopped reading its input";
    case WaitOutcome::Cancelled:
      return "cancelled";
    default:
      return w.error == 0 ? std::string("broken pipe") : fs::errno_text(w.error);
  }
}

bool is_reply_id(const json& id) {
  if (id.is_number_unsigned()) return true;
  return id.is_number_integer() && id.get<std::int64_t>() >= 0;
}

void close_table(McpPendingTable& pending, std::string reason = {}) {
  std::unordered_map<std::uint64_t, OneShotSender<json>> dropped;
  {
    std::lock_guard l(pending.lock);
    if (!pending.closed) pending.closed_reason = std::move(reason);
    pending.closed = true;
    dropped.swap(pending.waiting);
  }
  // Destroying the senders wakes each waiter with "channel closed".
}

// A request from the server: we offer no methods, so the answer is always
// "method not found". It goes out on its own task so the reader never waits
// on the stdin lock (a writer holding it may be blocked on a full pipe that
// the server drains only after we read its output).
// An answer that breaks the input marks the server dead, as a request does.
void answer_server_request(const std::shared_ptr<McpStdin>& in,
                           const std::shared_ptr<McpPendingTable>& pending, const json& id) {
  if (!in) return;
  json answer = {{"error", {{"code", kMethodNotFound}, {"message", "Method not found"}}},
                 {"id", id},
                 {"jsonrpc", "2.0"}};
  spawn_task("mcp-answer", [in, pending, text = dump_json(answer)] {
    bool broken = false;
    (void)write_mcp_line(*in, text, deadline_in(in->write_limit), CancelToken::none(), &broken);
    if (broken) close_table(*pending);
  }).detach();
}

void remove_pending(McpPendingTable& pending, std::uint64_t id) {
  std::lock_guard l(pending.lock);
  pending.waiting.erase(id);
}

}  // namespace

// Every holder is bounded by its own deadline, so a wait for the lock is too.
bool McpStdinLock::lock_until(clock::MonoTime deadline, const CancelToken& token) {
  if (token.is_cancelled()) return false;
  std::unique_lock l(mu_);
  if (wait_until(cv_, l, deadline, token, [this] { return !held_; }) != WaitOutcome::Ready) {
    return false;
  }
  held_ = true;
  return true;
}

void McpStdinLock::lock() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return !held_; });
  held_ = true;
}

void McpStdinLock::unlock() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  // Every waiter looks again: one that gave up (deadline, token) must not
  // swallow the only wake-up.
  cv_.notify_all();
}

void route_mcp_line(std::string_view line, const std::shared_ptr<McpPendingTable>& table,
                    const std::shared_ptr<McpStdin>& answer_to) {
  McpPendingTable& pending = *table;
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
    if (id != msg->end() && !id->is_null()) answer_server_request(answer_to, table, *id);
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

std::expected<void, std::string> write_mcp_line(McpStdin& in, std::string_view text,
                                                clock::MonoTime deadline, const CancelToken& token,
                                                bool* broken) {
  if (broken) *broken = false;
  if (!in.lock.lock_until(deadline, token)) {
    const WriteResult w{.outcome =
                            token.is_cancelled() ? WaitOutcome::Cancelled : WaitOutcome::TimedOut};
    return std::unexpected(fmt::format(kMcpWriteFailed, write_error_text(w)));
  }
  std::lock_guard l(in.lock, std::adopt_lock);
  if (!in.open || !in.process) {
    return std::unexpected(fmt::format(kMcpWriteFailed, "stdin closed"));
  }
  // A child that stopped reading, or a line cut short, leaves nothing to
  // write after: the next line would be glued to the torn one.
  auto give_up = [&](const WriteResult& w, bool line_started, std::string error) {
    if (w.outcome == WaitOutcome::TimedOut || w.written > 0 || line_started) {
      in.process->close_stdin();
      in.open = false;
      if (broken) *broken = true;
    }
    return std::unexpected(std::move(error));
  };
  if (auto w = in.process->write_stdin(text, deadline, token); !w) {
    return give_up(w, false, fmt::format(kMcpWriteFailed, write_error_text(w)));
  }
  if (auto w = in.process->write_stdin("\n", deadline, token); !w) {
    return give_up(w, !text.empty(), fmt::format(kMcpNewlineFailed, write_error_text(w)));
  }
  // The pipe is written unbuffered: the bytes are with the child once write
  // returns, so there is nothing left to flush.
  return {};
}

McpServer::McpServer(std::unique_ptr<Io> io) : io_(std::move(io)) {}

McpServer::~McpServer() {
  if (io_->stdin) io_->stdin->close();
  // Releasing the record leaves the process running; a background reaper
  // collects it when it exits.
  if (io_->child) io_->child->detach();
}

std::unique_ptr<McpServer> make_mcp_server(Millis request_timeout) {
  auto io = std::make_unique<McpServer::Io>();
  io->request_timeout = request_timeout;
  return std::make_unique<McpServer>(std::move(io));
}

bool McpServer::is_live() const {
  std::lock_guard l(io_->pending->lock);
  return !io_->pending->closed;
}

std::vector<McpTool> McpServer::tool_list() const {
  std::lock_guard l(tools_lock_);
  return tools_;
}

void McpServer::set_tools(std::vector<McpTool> tools) {
  std::lock_guard l(tools_lock_);
  tools_ = std::move(tools);
}

std::expected<json, std::string> mcp_request(McpServer& server, std::string_view method,
                                             json params, const CancelToken& token) {
  McpServer::Io& io = server.io();
  const std::uint64_t id = io.next_id.fetch_add(1);
  json message = {{"id", id},
                  {"jsonrpc", "2.0"},
                  {"method", std::string(method)},
                  {"params", std::move(params)}};
  const std::string text = dump_json(message);

  auto [sender, receiver] = make_oneshot<json>();
  {
    // In the table before a byte is written, so an instant reply finds us.
    std::lock_guard l(io.pending->lock);
    insert_pending_mcp_request(*io.pending, id, std::move(sender));
  }
  if (!io.stdin) {
    remove_pending(*io.pending, id);
    return std::unexpected(std::string(kMcpNoStdin));
  }
  bool broken = false;
  if (auto w = write_mcp_line(*io.stdin, text, deadline_in(io.request_timeout), token, &broken);
      !w) {
    remove_pending(*io.pending, id);
    if (broken) close_table(*io.pending);  // the server is dead for every caller
    return std::unexpected(w.error());
  }

  auto got = receiver.recv(deadline_in(io.request_timeout), token);
  switch (got.outcome) {
    case WaitOutcome::Ready:
      break;
    case WaitOutcome::Gone: {
      std::lock_guard l(io.pending->lock);
      return std::unexpected(io.pending->closed_reason.empty() ? std::string(kMcpChannelClosed)
                                                               : io.pending->closed_reason);
    }
    case WaitOutcome::TimedOut:
    case WaitOutcome::Cancelled:
      // Removing the entry makes a late reply find nobody.
      remove_pending(*io.pending, id);
      return std::unexpected(got.outcome == WaitOutcome::Cancelled
                                 ? fmt::format(kMcpCancelled, method)
                                 : fmt::format(kMcpTimedOut, method));
  }
  const json& reply = *got.value;
  if (auto e = reply.find("error"); e != reply.end()) {
    return std::unexpected(fmt::format(kMcpRpcError, dump_json(*e)));
  }
  if (auto r = reply.find("result"); r != reply.end()) return *r;
  return std::unexpected(std::string(kMcpNoResult));
}

std::expected<void, std::string> mcp_notify(McpServer& server, std::string_view method, json params,
                                            const CancelToken& token) {
  McpServer::Io& io = server.io();
  json message = {
      {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  const std::string text = dump_json(message);
  if (!io.stdin) return std::unexpected(std::string(kMcpNoStdin));
  bool broken = false;
  auto w = write_mcp_line(*io.stdin, text, deadline_in(io.request_timeout), token, &broken);
  if (broken) close_table(*io.pending);
  return w;
}

std::string mcp_byte_size_text(std::size_t bytes) { return byte_size_text(bytes, "字节"); }

void mcp_stdout_reader(std::shared_ptr<Process> process, std::shared_ptr<McpPendingTable> pending,
                       std::shared_ptr<McpStdin> answer_to, std::string server,
                       std::size_t max_line_bytes) {
  LineBuffer lines;
  std::string chunk;
  bool too_long = false;
  while (!too_long) {
    chunk.clear();
    auto st = process->read_stdout(chunk, kReadChunk, deadline_in(kForever), CancelToken::none());
    if (st == ReadStatus::TimedOut) continue;
    if (st != ReadStatus::Data) break;
    lines.feed(chunk);
    while (auto line = lines.next_line()) {
      if (line->size() > max_line_bytes) {
        too_long = true;
        break;
      }
      route_mcp_line(*line, pending, answer_to);
    }
    // Checked after every chunk, so at most one chunk past the bound is held.
    too_long = too_long || lines.unfinished_bytes() > max_line_bytes;
  }
  if (too_long) {
    // Nothing after such a line can be trusted to line up with a request,
    // and the server would go on writing: it is stopped, and its waiters
    // learn why at once instead of at their limit.
    const std::string reason =
        fmt::format(kMcpLineTooLong, server, mcp_byte_size_text(max_line_bytes));
    log::warn(log::kMcpBridge, "[mcp] {}", reason);
    process->kill_group();
    close_table(*pending, reason);
    return;
  }
  // A last line without its line feed is still a line.
  if (auto rest = lines.take_rest(); !rest.empty()) route_mcp_line(rest, pending, answer_to);
  close_table(*pending);
}

}  // namespace fw
