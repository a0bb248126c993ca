#include "app/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"

namespace corvane::app {

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  auto r = fw::fs::replace_file(path, bytes, {.mode = 0600, .exact_mode = true});
  if (!r) return std::unexpected(fw::fs::errno_text(r.error()));
  return {};
}

namespace {

std::filesystem::path set_aside_name(const std::filesystem::path& path, std::size_t n) {
  auto name = path;
  name += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
  return name;
}

// rename(2) that fails with EEXIST instead of replacing what is at `to`. A
// file system without the no-replace form gets the check and a plain rename.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// The copy may hold keys: a regular file there becomes owner-only. A link is
// not followed (it would change the mode of whatever it names).
void make_owner_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> set_aside_file(const std::filesystem::path& path) {
  for (std::size_t n = 0;; ++n) {
    const auto kept = set_aside_name(path, n);
    if (rename_no_replace(path, kept) == 0) {
      make_owner_only(kept);
      return {};
    }
    if (errno == EEXIST) continue;  // an earlier copy: the next name
    if (errno == ENOENT) return {};  // gone already (another caller kept it)
    return std::unexpected(fmt::format("cannot set aside unreadable {}: {}", path.string(),
                                       fw::fs::errno_text(errno)));
  }
}

}  // namespace corvane::app
