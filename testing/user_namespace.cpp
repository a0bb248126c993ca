/*
 * Runs a callback in a forked child that has first moved into new namespaces, and carries its text
 * back over a pipe. The two public runners differ only in the entering step they hand to
 * run_forked, which does the forking, piping and waiting. The pipe holds either the body's text or
 * the reason why entering failed; the child's exit status tells which.
 */
#include "testing/user_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fw::testing {
namespace {

// The exit status that means entering failed; the body's own outcomes use 0 and 1, so the parent
// can tell them apart.
constexpr int kNoNamespace = 77;

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // A pipe may take only part of the text, so writing goes on from `done`; an error other than
  // EINTR drops the rest.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Writes `text` to a /proc file of the process; false on failure.
bool write_proc(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel wants an id map in one write, so a short write counts as failure and is not
  // continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters the namespaces in the child; empty on success, else why not.
using Enter = std::function<std::string()>;

NamespaceRun run_forked(const Enter& enter, const std::function<std::string()>& body);

}  // namespace

NamespaceRun run_in_user_namespace(const std::function<std::string()>& body) {
  return run_forked(
      [] {
        // No id map is written after this, which is what leaves the files' owners unmapped.
        if (::unshare(CLONE_NEWUSER) != 0)
          return std::string("unshare(CLONE_NEWUSER): ") + std::strerror(errno);
        return std::string();
      },
      body);
}

NamespaceRun run_with_own_mounts(const std::function<std::string()>& body) {
  return run_forked(
      [] {
        // Read before unshare: until a map is written, the new namespace reports the overflow id
        // instead of the real one.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
          return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
        // Without privilege, gid_map can be written only after setgroups is denied. For uid 1000
        // the map is "0 1000 1": inside id 0 is outside id 1000, for a range of one.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
          return std::string("id maps: ") + std::strerror(errno);
        // What the body mounts stays in its namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return std::string("private mounts: ") + std::strerror(errno);
        return std::string();
      },
      body);
}

std::string mount_tmpfs(const std::string& path, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return "mount tmpfs on " + path + ": " + std::strerror(errno);
  return {};
}

namespace {

NamespaceRun run_forked(const Enter& enter, const std::function<std::string()>& body) {
  NamespaceRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.output = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.output = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (auto why = enter(); !why.empty()) {
      write_all(fds[1], why);
      ::_exit(kNoNamespace);
    }
    int status = 0;
    // An exception must not unwind into the child's copy of the test runner. Status 1 gives
    // entered = true, finished = false and no output.
    try {
      write_all(fds[1], body());
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  char buf[4096];
  // Drained before waitpid, since a child with more text than the pipe holds would block in write
  // and never exit. End of file comes only once the write ends are closed, the parent's own
  // included.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and counts as entered but not finished.
  const bool exited = WIFEXITED(status);
  run.entered = !(exited && WEXITSTATUS(status) == kNoNamespace);
  run.finished = exited && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace
}  // namespace fw::testing
