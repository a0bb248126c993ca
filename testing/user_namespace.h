// Runs a piece of a test where file modes bind even for root: in a forked
// child that has entered a user namespace of its own. There the process
// keeps its ids on disk but loses the capabilities that override file
// modes (none of the files' owners is mapped into the namespace), so a
// 0444 file really cannot be opened for writing.
#pragma once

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

}  // namespace fw::testing
