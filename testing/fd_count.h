// How many descriptors the process holds open, for tests that check every
// path closes what it opened.
#pragma once

#include <cstddef>
#include <filesystem>

namespace fw::testing {

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace fw::testing
