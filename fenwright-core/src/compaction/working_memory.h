// The working-memory file "STATE.md" in a turn's working folder: written
// after a context compaction, read back into the system prompt at every step.
// Safe to call from any thread; concurrent writers to one folder each leave a
// whole file (the last rename wins).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

inline constexpr std::string_view kStateFileName = "STATE.md";

// The file's content exactly as read, or nothing when it is missing,
// unreadable, not valid UTF-8 or shorter than 11 bytes once trimmed.
std::optional<std::string> read_state_file(std::string_view folder);

// Replaces the file whole (temporary file in the same folder, then rename)
// with the heading, `body` and a footer stamped with the wall clock. The
// folder must exist. Error: "写入 STATE.md 失败: {os error}".
std::expected<void, std::string> write_state_file(std::string_view folder, std::string_view body);

}  // namespace fw
