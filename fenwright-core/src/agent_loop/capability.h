// The enable_capability tool: looks a capability up in the catalogue, finds
// its server's executable in the capability folder, starts and registers it
// on the runtime's MCP registry and tells the page. Runs on the turn's task;
// it holds no lock of its own (the registry's lock is taken inside the MCP
// bridge, so the check and the start are two steps).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct AgentRuntime;
class EventSink;

inline constexpr std::string_view kCapabilityFolderEnv = "FENWRIGHT_MCP_DIR";
inline constexpr std::string_view kDefaultCapabilityReason = "需要此能力来完成任务";

// FENWRIGHT_MCP_DIR when set and valid UTF-8 (also when empty), else the
// folder "mcp" beside the program's own executable (never the working
// directory, whose contents nobody vouches for).
std::filesystem::path capability_folder();

// The four places the executable of capability `id` may lie, in search order:
// folder/id/id.exe, folder/id/id, folder/id.exe, folder/id.
std::vector<std::filesystem::path> capability_candidates(const std::filesystem::path& folder,
                                                         std::string_view id);

// The first candidate that exists (any kind of entry).
std::optional<std::filesystem::path> find_capability_executable(
    const std::filesystem::path& folder, std::string_view id);

// Handles one enable_capability call; every outcome is a text for the model.
// A registered server whose output has ended counts as not registered and is
// started anew. Sends CapabilityEnabled or CapabilityNeedsDownload.
std::string enable_capability_tool(std::string_view arguments, EventSink& sink,
                                   AgentRuntime& runtime);

}  // namespace fw
