// Log facade: one named spdlog logger per target. By default records go
// nowhere (and are not even formatted: loggers sit at level "off"). While a
// CaptureSink is attached every logger is at level trace and each record's
// target, level and message text reach the capture. Do not change a logger's
// sinks or level yourself. All functions are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace fw::log {

inline constexpr const char* kAgentLoop = "fenwright_core::agent_loop";
inline constexpr const char* kSubagent = "fenwright_core::subagent";
inline constexpr const char* kLlmClient = "fenwright_core::llm_client";
inline constexpr const char* kCompaction = "fenwright_core::compaction";
inline constexpr const char* kEventStore = "fenwright_core::event_store";
inline constexpr const char* kHardDataGuard = "fenwright_core::hard_data_guard";
inline constexpr const char* kMcpBridge = "fenwright_core::mcp_bridge";
inline constexpr const char* kTools = "fenwright_core::tools";
inline constexpr const char* kRouting = "fenwright_core::routing";
inline constexpr const char* kDesktop = "corvane_desktop";
inline constexpr const char* kNode = "corvane_desktop::node";

// The logger for a target (created on first use, shared afterwards).
std::shared_ptr<spdlog::logger> get(std::string_view target);

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Collects records of every target while attached (thread-safe).
class CaptureSink {
 public:
  CaptureSink();   // attaches to every current and future logger
  ~CaptureSink();  // detaches
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  std::vector<Record> records() const;
  bool contains(std::string_view target, std::string_view text_part) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->debug(f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->error(f, std::forward<Args>(args)...);
}

}  // namespace fw::log
