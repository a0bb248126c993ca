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

#include "tools/catalogue.h"

namespace fw {

struct TurnContext;

inline constexpr std::string_view kDefaultCapabilityReason = "需要此能力来完成任务";
// Answers and log lines ("{}" filled in order).
inline constexpr std::string_view kUnknownCapability = "未知的能力名「{}」。可用能力：{}";
inline constexpr std::string_view kCapabilityAlreadyOn =
    "「{}」能力已经开启，相关工具现在可用，直接调用即可。";
inline constexpr std::string_view kLogExeNotFound =
    "[agent] 能力自启：{} 的 exe 未找到（搜索目录: {}），需下载";
inline constexpr std::string_view kNeedsDownload =
    "⏳ "
    "「{}"
    "」能力需要下载引擎，已在后台开始下载。下载完成后会自动启用——请稍后重试，或先告诉我这个能力的具"
    "体需求，我准备好后继续。";
inline constexpr std::string_view kLogRegistered = "[agent] 能力自启：{} MCP 注册成功";
inline constexpr std::string_view kCapabilityEnabled =
    "✅ 已开启「{}」能力。相关工具现在可用——直接调用所需工具继续任务。";
inline constexpr std::string_view kLogRegisterFailed = "[agent] 能力自启：{} MCP 注册失败: {}";
inline constexpr std::string_view kEnableFailed =
    "⚠️ 开启「{}」能力失败：{}。请把此情况告诉用户，改用其他方案。";
inline constexpr std::string_view kEngineStartFailed = "引擎启动失败：{}";

// The four places the executable of capability `id` may lie, in search order:
// folder/id/id.exe, folder/id/id, folder/id.exe, folder/id.
std::vector<std::filesystem::path> capability_candidates(const std::filesystem::path& folder,
                                                         std::string_view id);

// The first candidate that exists (any kind of entry).
std::optional<std::filesystem::path> find_capability_executable(const std::filesystem::path& folder,
                                                                std::string_view id);

// Handles one enable_capability call; every outcome is a text for the model.
// A registered server whose output has ended counts as not registered and is
// started anew. Sends CapabilityEnabled or CapabilityNeedsDownload on the
// turn's sink; starts the server on the turn's runtime's registry.
std::string enable_capability_tool(const TurnContext& turn, std::string_view arguments);

}  // namespace fw
