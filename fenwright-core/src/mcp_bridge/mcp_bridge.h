// MCP client: capability servers are child processes spoken to in JSON-RPC 2.0,
// one compact JSON object per line on their stdin, replies matched by integer
// id on their stdout.
//
// Thread rules. Lock order, everywhere: McpRegistry::lock, then one
// McpServerEntry::lock, then that server's tools_lock, McpStdin::lock or
// McpPendingTable::lock. mcp_call_tool holds the registry and entry locks for
// its whole length, so tool calls on one registry run one at a time. Each
// server has two tasks of its own: the stdout reader (routes replies) and a
// stderr drain (keeps a chatty server from blocking on a full pipe).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/oneshot.h"
#include "base/process.h"
#include "base/wait.h"
#include "llm_client/chat.h"

namespace fw {

// Reply wait of one request, counted from the write of its line.
inline constexpr Millis kMcpRequestTimeout{10000};

struct McpSettings {
  Millis request_timeout = kMcpRequestTimeout;
};

// Texts the bridge answers with.
inline constexpr std::string_view kMcpNoStdin = "stdio 模式但 stdin 为 None";
inline constexpr std::string_view kMcpWriteFailed = "写 stdin 失败: {}";
inline constexpr std::string_view kMcpNewlineFailed = "写换行失败: {}";
inline constexpr std::string_view kMcpTimedOut = "MCP 调用 {} 超时（10s）";
inline constexpr std::string_view kMcpChannelClosed = "MCP 响应通道关闭";
inline constexpr std::string_view kMcpRpcError = "MCP 错误: {}";
inline constexpr std::string_view kMcpNoResult = "MCP 响应无 result";
inline constexpr std::string_view kMcpEmptyCommand = "MCP command 为空";
inline constexpr std::string_view kMcpSpawnFailed = "启动 MCP server {} 失败: {}";
inline constexpr std::string_view kMcpToolNotFound = "未找到 MCP 工具: {}";

// One tool a server listed.
struct McpTool {
  std::string server;  // the owning server's registry name
  std::string name;    // never empty
  std::string description;
  json input_schema;  // as listed, any JSON kind; {} when absent
};

// Request id -> the one-shot slot its waiter listens on. Shared by the server
// record and its stdout reader.
struct McpPendingTable {
  std::mutex lock;
  std::unordered_map<std::uint64_t, OneShotSender<json>> waiting;
  // Set when the server's output ended: nothing will be answered any more, so
  // every waiter is failed and no new one is kept.
  bool closed = false;
};

// Inserts the waiter for id; call with table.lock held. On a closed table the
// sender is dropped at once, which its receiver sees as a closed channel.
void insert_pending_mcp_request(McpPendingTable& table, std::uint64_t id,
                                OneShotSender<json> sender);

// The child's input pipe under its own lock. Whole lines are written under
// the lock, so concurrent writers never interleave.
struct McpStdin {
  explicit McpStdin(std::shared_ptr<Process> p) : process(std::move(p)) {}
  std::mutex lock;
  std::shared_ptr<Process> process;
  bool open = true;
  void close();  // ends the child's input (takes the lock)
};

// The line writer: the text and one "\n", both under the stdin lock.
std::expected<void, std::string> write_mcp_line(McpStdin& in, std::string_view text);

// One running capability server. Dropping the record closes the server's
// input; it does not kill the process (only replacement does).
class McpServer {
 public:
  McpServer() = default;
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  std::shared_ptr<McpStdin> stdin;  // null: absent
  std::shared_ptr<Process> child;   // null once taken out for termination
  std::shared_ptr<McpPendingTable> pending = std::make_shared<McpPendingTable>();
  std::mutex tools_lock;
  std::vector<McpTool> tools;
  std::atomic<std::uint64_t> next_id{1};
  Millis request_timeout = kMcpRequestTimeout;

  // False once the server's output has ended (its reader is gone for good).
  bool is_live() const;
  std::vector<McpTool> tool_list();  // a copy, under tools_lock
};

struct McpServerEntry {
  std::mutex lock;
  std::unique_ptr<McpServer> server;
};

using McpServerMap = std::map<std::string, std::shared_ptr<McpServerEntry>, std::less<>>;

// Server name -> entry. Entries are only added or replaced, never removed.
struct McpRegistry {
  explicit McpRegistry(McpSettings s = {}) : settings(s) {}
  const McpSettings settings;  // given to every server started here
  std::mutex lock;
  McpServerMap servers;
};

// Sends one request and waits (settings' limit) for its reply's "result".
std::expected<json, std::string> mcp_request(McpServer& server, std::string_view method,
                                             json params);
// Sends one notification; no id, no reply awaited.
std::expected<void, std::string> mcp_notify(McpServer& server, std::string_view method,
                                            json params);

// One line of a server's output (a trailing CR dropped): a reply goes to its
// waiter, a request from the server is answered through `answer_to` (when
// not null), anything else is dropped.
void route_mcp_line(std::string_view line, McpPendingTable& pending,
                    const std::shared_ptr<McpStdin>& answer_to);

// Body of a server's stdout reader task: routes every reply line to its
// waiter, answers requests from the server with "method not found" (written
// through `answer_to`), and when the output ends fails every waiter and marks
// the table closed.
void mcp_stdout_reader(std::shared_ptr<Process> process, std::shared_ptr<McpPendingTable> pending,
                       std::shared_ptr<McpStdin> answer_to);

// Starts the process, runs the handshake and lists the tools. On any failure
// after the start the child is killed and reaped.
std::expected<std::unique_ptr<McpServer>, std::string> spawn_stdio_server(
    std::string_view name, const std::vector<std::string>& command,
    const McpSettings& settings = {});

// spawn_stdio_server, then registration under `name`; a server already
// registered under that name is terminated (and reaped) and replaced.
std::expected<void, std::string> mcp_start_server(McpRegistry& registry, std::string_view name,
                                                  const std::vector<std::string>& command);

// Inserts entry under name (registry lock held); returns the displaced entry.
std::shared_ptr<McpServerEntry> insert_mcp_server(McpServerMap& servers, std::string name,
                                                  std::shared_ptr<McpServerEntry> entry);

// Names of every registered server, live or dead.
std::vector<std::string> mcp_server_names(McpRegistry& registry);
// Names of the registered servers whose output has not ended.
std::vector<std::string> mcp_live_server_names(McpRegistry& registry);

// The server a "{server}_{tool}" name belongs to: the longest registered name
// that, followed by "_", begins the tool name. The one rule for every caller.
McpServerMap::const_iterator find_mcp_server_for_tool(const McpServerMap& servers,
                                                      std::string_view tool_name);
std::optional<std::string> mcp_server_for_tool(McpRegistry& registry, std::string_view tool_name);

// Appends one function definition "{server}_{name}" per tool, in order.
void mcp_tools_to_definitions(std::span<const McpTool> tools, std::vector<ToolDefinition>& out);
// The same for every registered server, taking the locks in order.
void mcp_tools_to_definitions(McpRegistry& registry, std::vector<ToolDefinition>& out);

// Runs one "tools/call" on the owning server; the texts of the result's content
// joined with "\n", or the whole result as JSON when it has no "content" array.
std::expected<std::string, std::string> mcp_call_tool(McpRegistry& registry,
                                                      std::string_view tool_name,
                                                      std::string_view arguments);

// The "text" strings of a content array's elements, in order.
std::vector<std::string> content_texts(const json& content);
std::vector<std::string_view> collect_tool_names(std::span<const McpTool> tools);
std::optional<std::string> json_text_opt(const std::optional<json>& value);

}  // namespace fw
