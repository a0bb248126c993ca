// Whole-file reads and writes. Failures carry the errno value and callers
// word the text, except for the guarded read, whose refusals have their own.
// A replaced file is never seen half-written: the bytes go to a new file in
// the same folder, which is then renamed over the old one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/fd.h"

namespace fw::fs {

// The system's description of an errno value ("No such file or directory").
std::string errno_text(int err);

// The whole file as bytes.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// The names in the folder open as `dir_fd` (which stays open and is not
// moved), "." and ".." left out; empty when it cannot be read.
std::vector<std::string> names_in(int dir_fd);

// Largest file that read_regular_file reads whole.
inline constexpr std::size_t kWholeFileLimit = std::size_t{64} << 20;

// Refusal texts of read_regular_file, worded like the system's own.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";
inline constexpr std::string_view kFileTooLargeText = "File is larger than {}";

// The whole of a regular file as bytes, for paths that a model or a user
// chose: the open never waits (a FIFO with no writer, a terminal), devices,
// pipes and sockets are refused, and so is a file of more than max_bytes
// (also one that grows past it while being read). The error is a text: the
// system's for a failed open or read ("Is a directory" for a folder), else
// kNotRegularFileText or kFileTooLargeText with the limit filled in.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes = kWholeFileLimit);
// The same in two steps, for a caller that looks at the opened file before
// anything is read: the open (read-only, never waiting, no controlling
// terminal; the system's error text), then the read of the descriptor.
std::expected<Fd, std::string> open_to_read(const std::filesystem::path& path);
std::expected<std::string, std::string> read_regular_fd(int fd,
                                                        std::size_t max_bytes = kWholeFileLimit);

// The folder entry that a write of `path` reaches: every symbolic link at the
// end of the path followed, a dangling one too (an open that creates the file
// would create what the link names), at most 40 of them (then ELOOP). The
// folders on the way are resolved by the system itself, /proc's links
// included; the folder is held open (O_PATH), so what is judged is what is
// written. A link of /proc whose text names no file, or another one than it
// leads to (a pipe, a deleted file, a file of another mount namespace), ends
// the walk: such an entry can only be written by opening it.
struct WriteTarget {
  Fd folder;
  std::string name;
  bool open_only = false;
};
std::expected<WriteTarget, int> resolve_write_target(const std::filesystem::path& path);

// The final path of what fd refers to, as /proc/self/fd shows it ("" when it
// cannot be read).
std::string descriptor_path(int fd);
// True when fd is a file or folder of a proc file system.
bool is_proc_file(int fd);

// Writes every byte to fd (retrying short writes and EINTR); false with errno set.
bool write_all(int fd, std::string_view bytes);

// Appends bytes at the end of path, creating it (create_mode through the
// umask) when missing. The file is opened for this one write and closed again,
// so no handle is held between writes; O_APPEND keeps concurrent lines whole.
std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t create_mode = 0666);

// Writes bytes over path's content in place: truncated, then written, creating
// it (0666 through the umask) when missing. A failure part-way leaves the file
// cut short; replace_file is the form that never shows a half-written file.
// Kept for what cannot be renamed over: devices, pipes, a file in a folder we
// may not add to.
std::expected<void, int> write_in_place(const std::filesystem::path& path, std::string_view bytes);
// The same in two steps, for a caller that looks at the opened file before
// it is cut: entry `name` of `folder` opened for writing (created, 0666
// through the umask, when missing; never waiting; a link at the name followed
// only when follow_link), then its content written over. A regular file is
// cut to zero first; a full pipe or a slow device is waited on in short
// slices, and once the token is cancelled the write ends with ECANCELED
// (what was written stays). The descriptor is closed, and a failed close
// reported.
std::expected<Fd, int> open_to_write_at(int folder, const std::string& name, bool follow_link);
std::expected<void, int> write_over(Fd file, std::string_view bytes, const CancelToken& token);

// Creates folder and every missing folder above it owner-only (mkdir with
// 0700, so the umask can only narrow it); folders already there are left as
// they are. The process umask is not touched, so what else the program writes
// keeps its usual modes. ENOTDIR when something other than a folder is at
// `folder` in the end.
std::expected<void, int> create_private_folders(const std::filesystem::path& folder);

// Makes an existing folder owned by this user owner-only (0700), for a
// private folder that an earlier version or another program left open. A
// folder of another owner is left as it is (EPERM); what is at the path is
// followed if it is a link, and must be a folder (ENOTDIR).
std::expected<void, int> restrict_folder_to_owner(const std::filesystem::path& folder);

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
// The same for entry `name` of the open folder `folder`.
std::expected<void, int> replace_file_at(int folder, const std::string& name,
                                         std::string_view bytes, const ReplaceOptions& opts = {});

// The name of the temporary that replace_file writes for the file named
// `file_name`: "." + file_name (its first 96 bytes, within the file system's
// name limit) + "." + a new UUID v4 + ".tmp".
std::string rewrite_temporary_name(std::string_view file_name);
// True for a name rewrite_temporary_name gives for `file_name`, nothing else.
bool is_rewrite_temporary(std::string_view entry, std::string_view file_name);

}  // namespace fw::fs
