// Files that hold keys (config.toml, custom_providers.json): missing folders
// are created owner-only (0700, fw::fs::create_private_folders) and the file
// is written owner-only (0600) through a temporary file renamed over the old
// one, so it is never seen half-written.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::app {

// Replaces (or creates) `path` with `bytes`, mode 0600. Error: the system's
// description of the failure.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace corvane::app
