// Files that hold keys (config.toml, custom_providers.json): missing folders
// are created owner-only (0700, fw::fs::create_private_folders) and the file
// is written owner-only (0600) through a temporary file renamed over the old
// one, so it is never seen half-written. A file the program cannot read as
// its own is set aside rather than overwritten, and a file that several
// programs change is changed under an advisory lock on a file beside it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace corvane::app {

// Replaces (or creates) `path` with `bytes`, mode 0600, through a temporary
// file beside it (".<name>.<uuid v4>.tmp", fw::fs::replace_file), which a
// rewrite that fails removes again. Error: the system's description of the
// failure.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// Keeps whatever is at `path` (a file, a folder, a link) under the first
// free name of "<path>.bad", "<path>.bad.1", "<path>.bad.2", …: no earlier
// copy is ever replaced, not even by a second caller racing for the same
// name. A regular file kept this way is made 0600 (it may hold keys); a link
// is not followed. Nothing at `path` any more is success. Error: "cannot set
// aside unreadable <path>: <the system's description>".
std::expected<void, std::string> set_aside_file(const std::filesystem::path& path);

// An exclusive flock(2) on "<file>.lock" (created 0600, never removed: a
// removed lock file would let two holders lock two different files), held
// until the object goes. Advisory: it keeps out the programs that take it
// too (every instance of this program), not a hand edit.
class FileLock {
 public:
  // Closing the descriptor lets the lock go.
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  enum class Failure {
    Unavailable,  // the lock file cannot be opened or locked (no folder, no rights)
    Busy,         // another holder kept it past the wait
  };
  struct Error {
    Failure failure;
    std::string text;
  };
  // Waits up to `wait` for the lock, polling: the callers run on the
  // window's thread, which must not hang on a holder that never lets go.
  static std::expected<FileLock, Error> take(const std::filesystem::path& file,
                                             std::chrono::milliseconds wait);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  fw::Fd fd_;
};

// The lock a rewrite of `file` holds while it reads and writes it: the lock
// (none when it cannot be had at all, no folder or no rights: the write that
// follows then fails for the same reason and reports it), or the Busy text
// when another holder kept it past `wait`.
std::expected<std::optional<FileLock>, std::string> lock_for_rewrite(
    const std::filesystem::path& file, std::chrono::milliseconds wait);

// "<file>.lock", the name FileLock::take locks.
std::filesystem::path lock_file_for(const std::filesystem::path& file);

// Start-up: removes the temporary files that a rewrite killed part-way
// (SIGKILL, a power cut) left beside the files named, which may hold keys.
// Only regular files directly in `folder` whose names are a rewrite's
// temporary of one of `file_names` (fw::fs::is_rewrite_temporary) go; links (which
// are never followed), folders and every other name stay. The file's lock
// (FileLock, up to `lock_wait`) is held while its temporaries go, so a
// rewrite that another running instance makes under that lock keeps its
// own; a lock that cannot be had leaves that file's temporaries to the next
// start. Gives how many files were removed.
std::size_t remove_stray_temporaries(const std::filesystem::path& folder,
                                     const std::vector<std::string>& file_names,
                                     std::chrono::milliseconds lock_wait);

}  // namespace corvane::app
