// MCP client: capability servers are child processes spoken to in JSON-RPC 2.0,
// one compact JSON object per line on their stdin, replies matched by integer
// id on their stdout.
//
// Thread rules. Lock order, everywhere: the registry's lock, then one entry's
// lock, then that server's own tool-list, stdin or pending-reply lock. The
// order is built in: the map and the entries are reachable only through an
// McpRegistryLock, which takes an entry's lock under the registry's, and a
// server's own locks are taken inside its methods, which take nothing else.
// mcp_call_tool holds the registry and entry locks for its whole length, so
// tool calls on one registry run one at a time; every wait on a child inside
// it (the write of the request, the reply) is bounded by the reply limit.
// Each server has two tasks of its own: the stdout reader (routes replies)
// and a stderr drain (keeps a chatty server from blocking on a full pipe).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/wait.h"
#include "llm_client/chat.h"

namespace fw {

// Reply wait of one request, counted from the write of its line.
inline constexpr Millis kMcpRequestTimeout{10000};

// Longest line of a server's standard output, far above a real reply: a
// server that writes without line feeds would otherwise grow the program
// without end.
inline constexpr std::size_t kMcpMaxLineBytes = 64 * 1024 * 1024;

struct McpSettings {
  Millis request_timeout = kMcpRequestTimeout;
  // A stdout line past this many bytes (its line feed not counted) stops the
  // server: it is killed, and the requests waiting on it fail at once with
  // kMcpLineTooLong. A dead server is started anew by the next start.
  std::size_t max_line_bytes = kMcpMaxLineBytes;
};

// Texts the bridge answers with.
inline constexpr std::string_view kMcpNoStdin = "stdio 模式但 stdin 为 None";
inline constexpr std::string_view kMcpWriteFailed = "写 stdin 失败: {}";
inline constexpr std::string_view kMcpNewlineFailed = "写换行失败: {}";
inline constexpr std::string_view kMcpTimedOut = "MCP 调用 {} 超时（10s）";
inline constexpr std::string_view kMcpCancelled = "MCP 调用 {} 已取消";
inline constexpr std::string_view kMcpChannelClosed = "MCP 响应通道关闭";
// The server's name and the bound ("64 MiB").
inline constexpr std::string_view kMcpLineTooLong =
    "MCP server {} 的一行输出超过上限（{}），已停止该服务";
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

// One running capability server. Dropping the record closes the server's
// input; it does not kill the process (only replacement does). Its pipes,
// pending replies and request ids are the bridge's own (internal.h).
class McpServer {
 public:
  struct Io;
  explicit McpServer(std::unique_ptr<Io> io);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // False once the server's output has ended or its input broke.
  bool is_live() const;
  std::vector<McpTool> tool_list() const;  // a copy, under the tool-list lock
  void set_tools(std::vector<McpTool> tools);
  Io& io() { return *io_; }

 private:
  std::unique_ptr<Io> io_;
  mutable std::mutex tools_lock_;
  std::vector<McpTool> tools_;
};

class McpRegistryLock;

// One registry slot; its lock is taken only by McpRegistryLock::with_server.
class McpServerEntry {
 public:
  explicit McpServerEntry(std::unique_ptr<McpServer> server) : server_(std::move(server)) {}

 private:
  friend class McpRegistryLock;
  std::mutex lock_;
  std::unique_ptr<McpServer> server_;  // never null
};

using McpServerMap = std::map<std::string, std::shared_ptr<McpServerEntry>, std::less<>>;

// Server name -> entry. Entries are only added or replaced, never removed.
class McpRegistry {
 public:
  explicit McpRegistry(McpSettings s = {}) : settings_(s) {}
  const McpSettings& settings() const { return settings_; }

 private:
  friend class McpRegistryLock;
  const McpSettings settings_;  // given to every server started here
  std::mutex lock_;
  McpServerMap servers_;
};

// Holds the registry lock for its lifetime: the one way to the map and, under
// it, to an entry's server. Do not call the registry's own functions (which
// take the lock) while holding one.
class McpRegistryLock {
 public:
  explicit McpRegistryLock(McpRegistry& registry) : registry_(registry), held_(registry.lock_) {}
  McpRegistryLock(const McpRegistryLock&) = delete;
  McpRegistryLock& operator=(const McpRegistryLock&) = delete;

  const McpServerMap& servers() const { return registry_.servers_; }
  const McpSettings& settings() const { return registry_.settings_; }

  // fn(McpServer&) under the entry's lock, taken after the registry's. The
  // entry may be one held from an earlier lock (a replaced one included).
  template <class Fn>
  decltype(auto) with_server(McpServerEntry& entry, Fn&& fn) {
    std::lock_guard l(entry.lock_);
    return std::forward<Fn>(fn)(*entry.server_);
  }

 private:
  friend std::shared_ptr<McpServerEntry> insert_mcp_server(McpRegistryLock&, std::string,
                                                           std::shared_ptr<McpServerEntry>);
  McpServerMap& servers_to_change() { return registry_.servers_; }
  McpRegistry& registry_;
  std::lock_guard<std::mutex> held_;
};

// spawn_stdio_server, then registration under `name`; a server already
// registered under that name is terminated (and reaped) and replaced.
std::expected<void, std::string> mcp_start_server(McpRegistry& registry, std::string_view name,
                                                  const std::vector<std::string>& command);

// Inserts entry under name; returns the displaced entry.
std::shared_ptr<McpServerEntry> insert_mcp_server(McpRegistryLock& registry, std::string name,
                                                  std::shared_ptr<McpServerEntry> entry);

// Names of every registered server, live or dead.
std::vector<std::string> mcp_server_names(McpRegistry& registry);
// Names of the registered servers whose output has not ended.
std::vector<std::string> mcp_live_server_names(McpRegistry& registry);

// The server a "{server}_{tool}" name belongs to: the longest registered name
// that, followed by "_", begins the tool name. The one rule for every caller.
McpServerMap::const_iterator find_mcp_server_for_tool(const McpServerMap& servers,
                                                      std::string_view tool_name);

// Appends one function definition "{server}_{name}" per tool, in order.
void mcp_tools_to_definitions(std::span<const McpTool> tools, std::vector<ToolDefinition>& out);
// The same for every registered server, taking the locks in order.
void mcp_tools_to_definitions(McpRegistry& registry, std::vector<ToolDefinition>& out);

// Runs one "tools/call" on the owning server; the texts of the result's content
// joined with "\n", or the whole result as JSON when it has no "content" array.
std::expected<std::string, std::string> mcp_call_tool(
    McpRegistry& registry, std::string_view tool_name, std::string_view arguments,
    const CancelToken& token = CancelToken::none());

// The "text" strings of a content array's elements, in order.
std::vector<std::string> content_texts(const json& content);
std::vector<std::string_view> collect_tool_names(std::span<const McpTool> tools);
std::optional<std::string> json_text_opt(const std::optional<json>& value);

}  // namespace fw
