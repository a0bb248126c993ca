/*
 * Turns on a named capability by finding its executable on disk and starting it as an MCP server.
 * The id read from the JSON arguments must first be known to the catalogue; it then serves as file
 * name, server name and event id. Each outcome, failures included, comes back as text, while
 * events go to the sink only for a missing executable or a successful start. The turn's sink,
 * runtime and registry pointers are dereferenced unchecked, so they must be set.
 */
#include "agent_loop/capability.h"

#include <system_error>

#include "agent_loop/events.h"
#include "agent_loop/runtime.h"
#include "agent_loop/turn_context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "mcp_bridge/mcp_bridge.h"
#include "tools/catalogue.h"

namespace fw {

namespace {

// The "capability" member when it is a JSON text, else "".
std::string capability_argument(std::string_view arguments) {
  auto parsed = parse_json(arguments);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("capability");
  if (it == parsed->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::vector<std::filesystem::path> capability_candidates(const std::filesystem::path& folder,
                                                         std::string_view id) {
  const std::string exe = std::string(id) + ".exe";
  const std::filesystem::path sub = folder / std::string(id);
  // Order is priority, since the search takes the first that exists: for id "abc" in "caps" it is
  // caps/abc/abc.exe, caps/abc/abc, caps/abc.exe, caps/abc.
  return {sub / exe, sub / std::string(id), folder / exe, sub};
}

std::optional<std::filesystem::path> find_capability_executable(const std::filesystem::path& folder,
                                                                std::string_view id) {
  for (auto& candidate : capability_candidates(folder, id)) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing, and
    // the search goes on.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string enable_capability_tool(const TurnContext& turn, std::string_view arguments) {
  EventSink& sink = *turn.sink;
  AgentRuntime& runtime = *turn.runtime;
  const std::string id = capability_argument(arguments);
  const auto entry = find_capability(id);
  // Leaving here keeps an unknown id out of the paths and the registry.
  if (!entry) return fmt::format(kUnknownCapability, id, render_capability_list());
  const std::string label(entry->label);

  // A server whose output has ended serves nothing: it is started anew.
  for (const auto& name : mcp_live_server_names(*runtime.mcp_registry)) {
    if (name == id) return fmt::format(kCapabilityAlreadyOn, label);
  }

  const auto folder = capability_folder();
  // Having no capability folder is handled like a missing executable.
  const auto exe = folder ? find_capability_executable(*folder, id) : std::nullopt;
  if (!exe) {
    log::info(log::kAgentLoop, kLogExeNotFound, id,
              folder ? utf8::decode_lossy(folder->string()) : std::string());
    sink.emit_agent_event(AgentEvent::CapabilityNeedsDownload{id, label});
    return fmt::format(kNeedsDownload, label);
  }

  auto started = mcp_start_server(*runtime.mcp_registry, id, {utf8::decode_lossy(exe->string())});
  if (!started) {
    log::warn(log::kAgentLoop, kLogRegisterFailed, id, started.error());
    const std::string detail = fmt::format(kEngineStartFailed, started.error());
    return fmt::format(kEnableFailed, label, detail);
  }
  log::info(log::kAgentLoop, kLogRegistered, id);
  sink.emit_agent_event(AgentEvent::CapabilityEnabled{id, label});
  return fmt::format(kCapabilityEnabled, label);
}

}  // namespace fw
