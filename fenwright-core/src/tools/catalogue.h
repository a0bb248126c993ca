#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

inline constexpr std::string_view kCapabilityFolderEnv = "FENWRIGHT_MCP_DIR";

// FENWRIGHT_MCP_DIR when set and valid UTF-8 (also when empty), else the
// folder "mcp" beside the program's own executable (never the working
// directory, whose contents nobody vouches for); none when the executable's
// place cannot be read.
std::optional<std::filesystem::path> capability_folder();

// One optional capability: an MCP server started on demand. The id is also the
// executable's base name and the prefix of its tools' names ("{id}_{tool}").
struct CapabilityEntry {
  std::string_view id;
  std::string_view label;
};

// The fixed catalogue, in the order of every rendering and of the tool lookup.
std::span<const CapabilityEntry> capability_catalogue();

// "id(label)" per entry, in catalogue order.
std::vector<std::string> capability_labels(std::span<const CapabilityEntry> entries);
// "  - \"id\": label" per entry, in catalogue order.
std::vector<std::string> capability_bullets(std::span<const CapabilityEntry> entries);

// One line: every label rendering joined with " / ".
std::string render_capability_list();
// One bullet per line, joined by "\n", no leading or trailing line feed.
std::string render_capability_lines();

// The capability a tool name belongs to: the first entry whose id followed by
// "_" begins the name, or whose id equals it. Case-sensitive.
std::optional<std::string> capability_for_tool(std::string_view tool_name);

// The entry whose id equals `id` byte for byte.
std::optional<CapabilityEntry> find_capability(std::string_view id);

}  // namespace fw
