#include "base/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::string limit = max_bytes % kMiB == 0 && max_bytes > 0
                          ? fmt::format("{} MiB", max_bytes / kMiB)
                          : fmt::format("{} bytes", max_bytes);
  return fmt::format(kFileTooLargeText, limit);
}

}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto data = read_to_end(fd, std::numeric_limits<std::size_t>::max());
  ::close(fd);
  return data;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
  // Without O_NONBLOCK the open itself waits for a FIFO's writer or a
  // device's carrier; O_NOCTTY keeps a terminal from becoming ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto result = [&]() -> std::expected<std::string, std::string> {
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
  }();
  ::close(fd);
  return result;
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
// errno. Without a token the writes block; with one they wait in slices.
std::expected<void, int> write_with_flags(const std::filesystem::path& path, int flags,
                                          std::string_view bytes,
                                          const CancelToken* token = nullptr,
                                          mode_t create_mode = 0666) {
  if (token && token->is_cancelled()) return std::unexpected(ECANCELED);
  // Non-blocking for the open: a FIFO nobody reads then fails (ENXIO)
  // instead of waiting for a reader for ever.
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, create_mode);
  if (fd < 0) return std::unexpected(errno);
  if (!token) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
  }
  bool ok = token ? write_all_until_cancelled(fd, bytes, *token) : write_all(fd, bytes);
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
  return write_with_flags(path, O_APPEND, bytes, nullptr, create_mode);
}

std::expected<void, int> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  return write_with_flags(path, O_TRUNC, bytes);
}

std::expected<void, int> write_in_place_cancellable(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    const CancelToken& token) {
  return write_with_flags(path, O_TRUNC, bytes, &token);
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
  // The file name is shortened in the temporary's name to stay within the
  // file system's name limit.
  const std::string name = path.filename().string();
  const std::filesystem::path temp =
      folder / fmt::format(".{}.{}.tmp", std::string_view(name).substr(0, 96), new_uuid_v4());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<void, int> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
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
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace fw::fs
