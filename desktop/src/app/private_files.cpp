/*
 * Keeps owner-only files intact while several programs may use them: whole-file replacement, a
 * lock for rewrites, setting unreadable files aside, and clearing leftover temporaries. The lock
 * is taken on a ".lock" file beside the data, because replacing the data file puts a new inode
 * under its name and a lock on the old one would no longer keep others out. write_private_file
 * takes no lock, so a caller that reads, changes and writes has to hold one across all three
 * steps.
 */
#include "app/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <thread>
#include <utility>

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

// For "a.json", n = 0 gives "a.json.bad" and n = 2 gives "a.json.bad.2".
std::filesystem::path set_aside_name(const std::filesystem::path& path, std::size_t n) {
  auto name = path;
  name += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
  return name;
}

// rename(2) that fails with EEXIST instead of replacing what is at `to`. A
// file system without the no-replace form gets the check and a plain rename.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Just these two errors lead to the fallback; others return with errno untouched, which
  // set_aside_file reads.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// The copy may hold keys: a regular file there becomes owner-only. A link is
// not followed (it would change the mode of whatever it names).
void make_owner_only(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The check and the mode change both use this
  // descriptor, so they concern the same file even if the name is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> set_aside_file(const std::filesystem::path& path) {
  // Counts up until a name is free, so earlier copies are kept. Any error other than a taken name
  // ends the loop.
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

// Three outcomes: a held lock; an empty optional when locking is unavailable, which leaves the
// caller free to go on without one; and an error when another holder outlasts the wait.
std::expected<std::optional<FileLock>, std::string> lock_for_rewrite(
    const std::filesystem::path& file, std::chrono::milliseconds wait) {
  auto lock = FileLock::take(file, wait);
  if (lock) return std::optional<FileLock>(std::move(*lock));
  if (lock.error().failure == FileLock::Failure::Busy) return std::unexpected(lock.error().text);
  return std::optional<FileLock>();
}

std::filesystem::path lock_file_for(const std::filesystem::path& file) {
  auto lock = file;
  lock += ".lock";
  return lock;
}

std::expected<FileLock, FileLock::Error> FileLock::take(const std::filesystem::path& file,
                                                        std::chrono::milliseconds wait) {
  const auto name = lock_file_for(file);
  // The lock file is created when absent and is not deleted after use: deleting it would let two
  // programs hold locks on different inodes of the same name.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(Error{Failure::Unavailable,
                                 fmt::format("cannot open {}: {}", name.string(),
                                             fw::fs::errno_text(errno))});
  // The descriptor belongs to this object from here on, so the returns below do not close it
  // themselves.
  FileLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // flock has no timeout, so it is tried without blocking every 5 ms. The first try comes before
    // the time check, so a wait of 0 still gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(Error{Failure::Unavailable,
                                   fmt::format("cannot lock {}: {}", name.string(),
                                               fw::fs::errno_text(errno))});
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(
          Error{Failure::Busy, fmt::format("{} is held by another program; nothing was changed",
                                           name.string())});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns how many files were removed. A folder that cannot be opened, a lock not obtained or a
// failed unlink only lowers the count.
std::size_t remove_stray_temporaries(const std::filesystem::path& folder,
                                     const std::vector<std::string>& file_names,
                                     std::chrono::milliseconds lock_wait) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  const auto names = fw::fs::names_in(dir_fd);
  std::size_t removed = 0;
  for (const auto& file_name : file_names) {
    std::vector<std::string> stray;
    for (const auto& name : names) {
      if (!fw::fs::is_rewrite_temporary(name, file_name)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        stray.push_back(name);
    }
    // Nothing to remove: no lock file is made for it.
    if (stray.empty()) continue;
    // A program rewriting under this lock may still be using its temporary, so removal waits for
    // the lock. If it is not obtained, this file's leftovers stay.
    auto lock = FileLock::take(folder / file_name, lock_wait);
    if (!lock) continue;
    for (const auto& name : stray) {
      // Looked at once more under the lock; unlinkat never follows a link.
      struct stat st {};
      // The names were listed before the lock was held; by now a writer may have renamed its
      // temporary into place.
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    }
  }
  ::close(dir_fd);
  return removed;
}

}  // namespace corvane::app
