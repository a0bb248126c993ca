// Starting a capability server: the child, its reader tasks, the handshake,
// the tool list, and registration with replacement.
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/task.h"
#include "base/utf8.h"
#include "mcp_bridge/internal.h"

namespace fw {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kProtocolVersion = "2024-11-05";
constexpr const char* kClientName = "halvorn";
constexpr const char* kClientVersion = "0.8.3";

// A stderr line longer than this is logged in pieces: a server that never
// ends its lines (progress output) must not grow our buffer without bound.
constexpr std::size_t kMaxStderrLine = 64 * 1024;

// Nothing else reads the server's stderr; without this a chatty server
// blocks once the pipe is full.
void drain_stderr(std::shared_ptr<Process> process, std::string name) {
  auto emit = [&](std::string_view line) {
    log::debug(log::kMcpBridge, "[mcp] {} stderr: {}", name, utf8::decode_lossy(line));
  };
  std::string partial;  // the current line, always shorter than kMaxStderrLine
  std::string chunk;
  for (;;) {
    chunk.clear();
    auto st = process->read_stderr(chunk, kReadChunk, deadline_in(kForever), CancelToken::none());
    if (st == ReadStatus::TimedOut) continue;
    if (st != ReadStatus::Data) break;
    std::string_view rest = chunk;
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      partial.append(rest.substr(0, nl));
      emit(partial);
      partial.clear();
      rest.remove_prefix(nl + 1);
    }
    partial.append(rest);
    while (partial.size() >= kMaxStderrLine) {
      const auto piece = utf8::cut_bytes(partial, kMaxStderrLine).size();
      emit(std::string_view(partial).substr(0, piece));
      partial.erase(0, piece);
    }
  }
  if (!partial.empty()) emit(partial);
}

// A killed child is normally reaped at once; one stuck in the kernel past
// `limit` goes to the background reaper, so no lock holder waits on it longer.
void kill_and_reap(Process& p, Millis limit) {
  p.kill_group();
  if (p.wait(deadline_in(limit), CancelToken::none())) {
    p.reap();  // its readers may hold it a little longer
  } else {
    p.detach();
  }
}

std::optional<McpTool> tool_from_entry(std::string_view server, const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("name");
  if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  McpTool tool;
  tool.server = std::string(server);
  tool.name = name->get<std::string>();
  if (auto d = entry.find("description"); d != entry.end() && d->is_string()) {
    tool.description = d->get<std::string>();
  }
  auto schema = entry.find("inputSchema");
  tool.input_schema = schema == entry.end() ? json::object() : *schema;
  return tool;
}

std::vector<McpTool> tools_from_result(std::string_view server, const json& result) {
  std::vector<McpTool> tools;
  if (!result.is_object()) return tools;
  auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) return tools;
  for (const auto& entry : *list) {
    if (auto t = tool_from_entry(server, entry)) tools.push_back(std::move(*t));
  }
  return tools;
}

}  // namespace

std::vector<std::string_view> collect_tool_names(std::span<const McpTool> tools) {
  std::vector<std::string_view> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

std::optional<std::string> json_text_opt(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  return dump_json(*value);
}

std::expected<std::unique_ptr<McpServer>, std::string> spawn_stdio_server(
    std::string_view name, const std::vector<std::string>& command, const McpSettings& settings) {
  if (command.empty()) return std::unexpected(std::string(kMcpEmptyCommand));

  ProcessOptions opts;
  opts.argv = command;
  opts.in = Stdio::Pipe;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  // Capability servers are the program's own executables and call the
  // platform with its credentials: they get the environment with the
  // credentials the program read at its start set in it.
  opts.remove_credentials = false;
  opts.new_process_group = true;  // replacement ends the server's whole group
  auto spawned = Process::spawn(opts);
  if (!spawned) {
    return std::unexpected(fmt::format(kMcpSpawnFailed, name, spawned.error()));
  }
  std::shared_ptr<Process> process = std::move(*spawned);

  auto server = make_mcp_server(settings.request_timeout);
  McpServer::Io& io = server->io();
  io.child = process;
  io.stdin = std::make_shared<McpStdin>(process, settings.request_timeout);
  // Both readers run before the first request is written; nothing waits for
  // them: they end when the server's output ends.
  spawn_task("mcp-stdout", [process, pending = io.pending, in = io.stdin, n = std::string(name),
                            max = settings.max_line_bytes] {
    mcp_stdout_reader(process, pending, in, n, max);
  }).detach();
  spawn_task("mcp-stderr", [process, n = std::string(name)] { drain_stderr(process, n); }).detach();

  // A start that fails leaves no process behind.
  auto fail = [&](std::string error) -> std::unexpected<std::string> {
    kill_and_reap(*process, settings.request_timeout);
    return std::unexpected(std::move(error));
  };

  json init_params = {
      {"capabilities", json::object()},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
      {"protocolVersion", kProtocolVersion},
  };
  auto init = mcp_request(*server, "initialize", std::move(init_params));
  if (!init) return fail(init.error());
  std::optional<json> server_info;
  if (init->is_object()) {
    if (auto it = init->find("serverInfo"); it != init->end()) server_info = *it;
  }
  log::info(log::kMcpBridge, "[mcp] {} initialized: {}", name,
            json_text_opt(server_info).value_or(""));

  if (auto n = mcp_notify(*server, "notifications/initialized", json::object()); !n) {
    return fail(n.error());
  }
  auto listed = mcp_request(*server, "tools/list", json::object());
  if (!listed) return fail(listed.error());

  auto tools = tools_from_result(name, *listed);
  log::info(log::kMcpBridge, "[mcp] {} 提供 {} 个工具: {}", name, tools.size(),
            fmt::join(collect_tool_names(tools), ", "));
  server->set_tools(std::move(tools));
  return server;
}

std::shared_ptr<McpServerEntry> insert_mcp_server(McpRegistryLock& registry, std::string name,
                                                  std::shared_ptr<McpServerEntry> entry) {
  McpServerMap& servers = registry.servers_to_change();
  auto it = servers.find(name);
  if (it == servers.end()) {
    servers.emplace(std::move(name), std::move(entry));
    return nullptr;
  }
  return std::exchange(it->second, std::move(entry));
}

std::expected<void, std::string> mcp_start_server(McpRegistry& registry, std::string_view name,
                                                  const std::vector<std::string>& command) {
  auto server = spawn_stdio_server(name, command, registry.settings());
  if (!server) return std::unexpected(server.error());
  auto entry = std::make_shared<McpServerEntry>(std::move(*server));

  std::shared_ptr<McpServerEntry> displaced;
  {
    McpRegistryLock reg(registry);
    if (auto it = reg.servers().find(name); it != reg.servers().end()) {
      reg.with_server(*it->second, [&](McpServer& old) {
        if (auto child = std::exchange(old.io().child, nullptr)) {
          kill_and_reap(*child, reg.settings().request_timeout);
        }
      });
    }
    displaced = insert_mcp_server(reg, std::string(name), std::move(entry));
  }
  // The old record (its input pipe) goes once the registry lock is released.
  return {};
}

}  // namespace fw
