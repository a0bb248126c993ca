#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/byte_size.h"
#include "base/uuid.h"

namespace fw::fs {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

namespace {

// Reads fd to its end; stops with EFBIG once more than max_bytes have come.
std::expected<std::string, int> read_to_end(int fd, std::size_t max_bytes,
                                            std::size_t expected_size = 0) {
  std::string data;
  data.reserve(std::min(expected_size, max_bytes));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::unexpected(EFBIG);
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string too_large_text(std::size_t max_bytes) {
  return fmt::format(kFileTooLargeText, byte_size_text(max_bytes, "bytes"));
}

}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto data = read_to_end(fd, std::numeric_limits<std::size_t>::max());
  ::close(fd);
  return data;
}

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  // A descriptor of its own: closedir closes it, and the caller's offset
  // stays where it was.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::expected<Fd, std::string> open_to_read(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open itself waits for a FIFO's writer or a
  // device's carrier; O_NOCTTY keeps a terminal from becoming ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return Fd(fd);
}

std::expected<std::string, std::string> read_regular_fd(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large_text(max_bytes));
  }
  // A regular file reads the same either way; blocking reads are the
  // ordinary semantics should the file system care.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno_text(errno));
  }
  // The size is only a hint: a file can grow while it is read, and the
  // kernel's own files report none.
  auto data = read_to_end(fd, max_bytes, static_cast<std::size_t>(st.st_size));
  if (!data) {
    if (data.error() == EFBIG) return std::unexpected(too_large_text(max_bytes));
    return std::unexpected(errno_text(data.error()));
  }
  return std::move(*data);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
  auto file = open_to_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_regular_fd(file->fd, max_bytes);
}

namespace {

constexpr int kMaxLinkHops = 40;  // the system's own limit when it follows links

std::expected<std::string, int> read_link_at(int folder, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the text of /proc's link `name` in `folder` names the file that
// following the link reaches.
bool link_text_is_the_file(int folder, const std::string& name, const std::filesystem::path& text) {
  struct stat reached {};
  struct stat named {};
  return ::fstatat(folder, name.c_str(), &reached, 0) == 0 &&
         ::fstatat(folder, text.c_str(), &named, 0) == 0 && same_file(reached, named);
}

}  // namespace

std::string descriptor_path(int fd) {
  auto text = read_link_at(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd));
  return text ? std::move(*text) : std::string();
}

bool is_proc_file(int fd) {
  struct statfs sfs {};
  return ::fstatfs(fd, &sfs) == 0 && sfs.f_type == PROC_SUPER_MAGIC;
}

std::expected<WriteTarget, int> resolve_write_target(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::filesystem::path folder = p.parent_path();
    if (folder.empty()) folder = ".";
    std::string name = p.filename().string();
    // A path ending in a separator, "." or ".." names a folder.
    if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
    Fd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (held.fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstatat(held.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(errno);
      return WriteTarget{std::move(held), std::move(name), false};
    }
    if (!S_ISLNK(st.st_mode)) return WriteTarget{std::move(held), std::move(name), false};
    auto text = read_link_at(held.fd, name);
    if (!text) return std::unexpected(text.error());
    const std::filesystem::path next(*text);
    if (is_proc_file(held.fd) && !link_text_is_the_file(held.fd, name, next)) {
      return WriteTarget{std::move(held), std::move(name), true};
    }
    p = next.is_absolute() ? next : folder / next;
  }
  return std::unexpected(ELOOP);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Writes every byte to a non-blocking fd, waiting for room in slices short
// enough that a cancelled token ends the wait promptly.
bool write_all_until_cancelled(int fd, std::string_view bytes, const CancelToken& token) {
  constexpr int kSliceMs = 20;
  while (!bytes.empty()) {
    if (token.is_cancelled()) {
      errno = ECANCELED;
      return false;
    }
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kSliceMs) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Opens path with flags, writes every byte and closes it; the first failure's
// errno.
std::expected<void, int> write_with_flags(const std::filesystem::path& path, int flags,
                                          std::string_view bytes, mode_t create_mode = 0666) {
  // Non-blocking for the open: a FIFO nobody reads then fails (ENXIO)
  // instead of waiting for a reader for ever; the writes then block.
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, create_mode);
  if (fd < 0) return std::unexpected(errno);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  bool ok = write_all(fd, bytes);
  int err = errno;
  // A failed close can be the first report of a failed write (NFS, quotas).
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(err);
  return {};
}

}  // namespace

std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t create_mode) {
  return write_with_flags(path, O_APPEND, bytes, create_mode);
}

std::expected<void, int> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  return write_with_flags(path, O_TRUNC, bytes);
}

std::expected<Fd, int> open_to_write_at(int folder, const std::string& name, bool follow_link) {
  // Non-blocking for the open: a FIFO nobody reads then fails (ENXIO)
  // instead of waiting for a reader for ever. No O_TRUNC: the caller looks
  // at the file before write_over cuts it.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::openat(folder, name.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<void, int> write_over(Fd file, std::string_view bytes, const CancelToken& token) {
  if (token.is_cancelled()) return std::unexpected(ECANCELED);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno);
  // What O_TRUNC would do: only a regular file with content is cut (the
  // kernel's own files and devices take no truncation).
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(file.fd, 0) != 0) {
    return std::unexpected(errno);
  }
  bool ok = write_all_until_cancelled(file.fd, bytes, token);
  int err = errno;
  // A failed close can be the first report of a failed write (NFS, quotas).
  if (::close(file.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(err);
  return {};
}

std::expected<void, int> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(ENOTDIR);
  return {};
}

std::expected<void, int> restrict_folder_to_owner(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_uid != ::geteuid()) {
    err = EPERM;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return {};
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      const ReplaceOptions& opts) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const Fd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (held.fd < 0) return std::unexpected(errno);
  return replace_file_at(held.fd, path.filename().string(), bytes, opts);
}

namespace {
constexpr std::size_t kTemporaryNameBytes = 96;  // of the file's name in its temporary's
constexpr std::string_view kTemporarySuffix = ".tmp";
}  // namespace

std::string rewrite_temporary_name(std::string_view file_name) {
  return fmt::format(".{}.{}{}", file_name.substr(0, kTemporaryNameBytes), new_uuid_v4(),
                     kTemporarySuffix);
}

bool is_rewrite_temporary(std::string_view entry, std::string_view file_name) {
  file_name = file_name.substr(0, kTemporaryNameBytes);
  if (entry.size() < file_name.size() + 2 + kTemporarySuffix.size()) return false;
  if (!entry.starts_with('.') || !entry.substr(1).starts_with(file_name) ||
      entry[1 + file_name.size()] != '.' || !entry.ends_with(kTemporarySuffix))
    return false;
  const auto id_at = file_name.size() + 2;
  return is_uuid_text(entry.substr(id_at, entry.size() - id_at - kTemporarySuffix.size()));
}

std::expected<void, int> replace_file_at(int folder, const std::string& name,
                                         std::string_view bytes, const ReplaceOptions& opts) {
  const std::string temp = rewrite_temporary_name(name);
  int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<void, int> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(err);
  };
  // The owner goes first: changing it afterwards would clear set-id bits.
  if (opts.owner) {
    // Only the owner or root may hand a file to another owner; the bits still hold.
    [[maybe_unused]] int ignored = ::fchown(fd, opts.owner->first, opts.owner->second);
  }
  if (opts.exact_mode && ::fchmod(fd, opts.mode) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace fw::fs
