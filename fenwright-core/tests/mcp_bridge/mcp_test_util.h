// Helpers shared by the MCP bridge tests: the fake server's path, a scratch
// folder and the fake's request log.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace fw::mcp_test {

inline std::string fake_server_path() {
  return std::string(FW_TESTING_BIN_DIR) + "/fake_mcp_server";
}

inline std::vector<std::string> fake(std::vector<std::string> args = {}) {
  args.insert(args.begin(), fake_server_path());
  return args;
}

using fw::testing::TempDir;

using fw::testing::read_file;

// The lines the fake logged with the given direction ("IN" or "OUT"), each
// without its "<name> <dir> " prefix.
inline std::vector<std::string> logged(const std::string& path, const std::string& name,
                                       const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  const std::string prefix = name + " " + dir + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

inline int read_pid(const std::string& pid_file) {
  return std::atoi(read_file(pid_file).c_str());
}

// True while the process exists, zombies included: a reaped child is gone.
inline bool process_exists(int pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace fw::mcp_test
