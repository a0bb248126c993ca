#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/uuid.h"

namespace fw::fs {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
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
