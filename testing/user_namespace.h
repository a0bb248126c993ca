// Runs a piece of a test where file modes bind even for root: in a forked
// child that has entered a user namespace of its own. There the process
// keeps its ids on disk but loses the capabilities that override file
// modes (none of the files' owners is mapped into the namespace), so a
// 0444 file really cannot be opened for writing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace fw::testing {

struct NamespaceRun {
  bool entered = false;   // false: the namespace could not be made (`output` says why)
  bool finished = false;  // the body returned and the child exited normally
  std::string output;     // what the body returned
};

// Forks, enters a new user namespace in the child (single-threaded there)
// and runs `body`, whose text comes back. The child leaves with _exit, so
// nothing of the test's state is torn down twice. Blocks until it is gone.
NamespaceRun run_in_user_namespace(const std::function<std::string()>& body);

// The same with a mount namespace of its own, the process's own ids mapped to
// the namespace's root: the body may mount file systems that only it sees
// (mount_tmpfs below), and files it makes there are owned as usual.
NamespaceRun run_with_own_mounts(const std::function<std::string()>& body);

// Inside run_with_own_mounts: a tmpfs of `bytes` (rounded up to whole pages)
// over the folder `path`. Empty on success, else why not.
std::string mount_tmpfs(const std::string& path, std::size_t bytes);

}  // namespace fw::testing
