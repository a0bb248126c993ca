// Read views of the registry and tool calls on registered servers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp_bridge/internal.h"

namespace fw {

std::vector<std::string> mcp_server_names(McpRegistry& registry) {
  McpRegistryLock reg(registry);
  std::vector<std::string> names;
  names.reserve(reg.servers().size());
  for (const auto& [name, entry] : reg.servers()) names.push_back(name);
  return names;
}

std::vector<std::string> mcp_live_server_names(McpRegistry& registry) {
  McpRegistryLock reg(registry);
  std::vector<std::string> names;
  for (const auto& [name, entry] : reg.servers()) {
    if (reg.with_server(*entry, [](McpServer& s) { return s.is_live(); })) names.push_back(name);
  }
  return names;
}

McpServerMap::const_iterator find_mcp_server_for_tool(const McpServerMap& servers,
                                                      std::string_view tool_name) {
  // Longest match, so "a" and "a_b" registered together send "a_b_c" to a_b
  // whatever the map's order.
  auto best = servers.end();
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& name = it->first;
    if (tool_name.size() > name.size() && tool_name.starts_with(name) &&
        tool_name[name.size()] == '_' &&
        (best == servers.end() || name.size() > best->first.size())) {
      best = it;
    }
  }
  return best;
}

void mcp_tools_to_definitions(std::span<const McpTool> tools, std::vector<ToolDefinition>& out) {
  for (const auto& t : tools) {
    ToolDefinition d;
    d.type = "function";
    d.function.name = t.server + "_" + t.name;
    d.function.description = t.description;
    d.function.parameters = t.input_schema;
    out.push_back(std::move(d));
  }
}

void mcp_tools_to_definitions(McpRegistry& registry, std::vector<ToolDefinition>& out) {
  McpRegistryLock reg(registry);
  for (const auto& [name, entry] : reg.servers()) {
    reg.with_server(*entry, [&](McpServer& s) { mcp_tools_to_definitions(s.tool_list(), out); });
  }
}

std::vector<std::string> content_texts(const json& content) {
  std::vector<std::string> texts;
  if (!content.is_array()) return texts;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::expected<std::string, std::string> mcp_call_tool(McpRegistry& registry,
                                                      std::string_view tool_name,
                                                      std::string_view arguments,
                                                      const CancelToken& token) {
  // Both locks are held for the whole call: tool calls on one registry run
  // one at a time.
  McpRegistryLock reg(registry);
  auto it = find_mcp_server_for_tool(reg.servers(), tool_name);
  if (it == reg.servers().end()) {
    return std::unexpected(fmt::format(kMcpToolNotFound, tool_name));
  }
  const std::string own_name(tool_name.substr(it->first.size() + 1));

  // Arguments that do not read as JSON become an empty object; anything that
  // reads is passed on as it is.
  auto parsed = parse_json(arguments);
  json params = {{"arguments", parsed ? std::move(*parsed) : json::object()}, {"name", own_name}};
  auto result = reg.with_server(*it->second, [&](McpServer& s) {
    return mcp_request(s, "tools/call", std::move(params), token);
  });
  if (!result) return std::unexpected(result.error());

  if (result->is_object()) {
    if (auto c = result->find("content"); c != result->end() && c->is_array()) {
      return fmt::format("{}", fmt::join(content_texts(*c), "\n"));
    }
  }
  return dump_json(*result);
}

}  // namespace fw
