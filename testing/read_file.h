// A file read whole by a test: what a program, a tool or a fake wrote.
#pragma once

#include <filesystem>
#include <string>

#include "base/fs.h"

namespace fw::testing {

// The file's bytes; empty when it cannot be read (not there, not written yet).
inline std::string read_file(const std::filesystem::path& path) {
  return fw::fs::read_file(path).value_or(std::string());
}

}  // namespace fw::testing
