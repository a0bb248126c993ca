// Processes as a test finds them in /proc, whoever their parent is and
// whatever pid namespace they run in (the shell tool's commands run in a
// sandbox of their own, where $$ and $! are that namespace's numbers). Tests
// run as root, so every process's environment is readable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::testing {

// The running processes whose environment holds `entry` ("KEY=value"); a
// zombie has none.
std::vector<int> processes_with_env(std::string_view entry);

// Of `among`, the process whose pid in its own (innermost) pid namespace is
// `inner_pid` (NSpid's last number): the host's pid of a number a sandboxed
// shell printed. nullopt when none is.
std::optional<int> host_pid(int inner_pid, const std::vector<int>& among);

// The process group of a running process, as the host sees it.
std::optional<int> process_group(int pid);

}  // namespace fw::testing
