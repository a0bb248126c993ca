/*
 * Answers questions about live processes by parsing text files under /proc, with no state kept
 * between calls. The functions chain: pids found by an environment entry narrow the search for a
 * namespaced pid, and the host pid this gives can be asked for its group. A process may exit
 * between two reads; its file then reads as empty and it simply does not match.
 */
#include "testing/processes.h"

#include <filesystem>
#include <sstream>

#include "testing/read_file.h"

namespace fw::testing {

namespace fs = std::filesystem;

std::vector<int> processes_with_env(std::string_view entry) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = read_file(e.path() / "environ");
    std::istringstream in(env);
    for (std::string var; std::getline(in, var, '\0');) {
      // Whole entries are compared, so "A=1" does not match "A=10".
      if (var == entry) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

std::optional<int> host_pid(int inner_pid, const std::vector<int>& among) {
  for (int pid : among) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      // "NSpid:\t4242\t7" leaves last = 7, which is compared with inner_pid, while the host's 4242
      // is returned.
      std::istringstream numbers(line.substr(6));
      int last = -1;
      for (int n; numbers >> n;) last = n;
      if (last == inner_pid) return pid;
    }
  }
  return std::nullopt;
}

std::optional<int> process_group(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and ')', so fields are counted from the last one: "12
  // (a) b) S 1 12" gives state S, parent 1, group 12.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp) || state == 'Z') return std::nullopt;
  return pgrp;
}

}  // namespace fw::testing
