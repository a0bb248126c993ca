// Files that hold keys (config.toml, custom_providers.json): missing folders
// are created owner-only (0700, fw::fs::create_private_folders) and the file
// is written owner-only (0600) through a temporary file renamed over the old
// one, so it is never seen half-written. A file the program cannot read as
// its own is set aside rather than overwritten.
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

// Keeps whatever is at `path` (a file, a folder, a link) under the first
// free name of "<path>.bad", "<path>.bad.1", "<path>.bad.2", …: no earlier
// copy is ever replaced, not even by a second caller racing for the same
// name. A regular file kept this way is made 0600 (it may hold keys); a link
// is not followed. Nothing at `path` any more is success. Error: "cannot set
// aside unreadable <path>: <the system's description>".
std::expected<void, std::string> set_aside_file(const std::filesystem::path& path);

}  // namespace corvane::app
