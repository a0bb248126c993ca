// Whole-file reads and writes. Failures carry the errno value; callers word
// the text. A replaced file is never seen half-written: the bytes go to a new
// file in the same folder, which is then renamed over the old one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fw::fs {

// The system's description of an errno value ("No such file or directory").
std::string errno_text(int err);

// The whole file as bytes.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Writes every byte to fd (retrying short writes and EINTR); false with errno set.
bool write_all(int fd, std::string_view bytes);

struct ReplaceOptions {
  mode_t mode = 0644;                            // permission bits of the new file
  bool exact_mode = false;                       // apply `mode` as given, not through the umask
  std::optional<std::pair<uid_t, gid_t>> owner;  // best effort (needs privilege)
};

// Replaces (or creates) path with bytes through a temporary file in the same
// folder, synced and renamed over it. On failure the old file is untouched and
// no temporary is left behind.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      const ReplaceOptions& opts = {});

}  // namespace fw::fs
