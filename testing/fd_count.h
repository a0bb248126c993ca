// The descriptors the process holds open, for tests that check every path
// closes what it opened.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

namespace fw::testing {

// Each open descriptor with the file it holds (device and inode): a set
// taken later that is part of an earlier one opened nothing since, even
// when a descriptor something else held closed meanwhile and its number
// came back for a new file.
using DescriptorSet = std::set<std::tuple<int, dev_t, ino_t>>;
inline DescriptorSet open_descriptor_set() {
  DescriptorSet out;
  struct stat listing {};
  ::stat("/proc/self/fd", &listing);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    // The iterator's own descriptor, of this very listing.
    if (st.st_dev == listing.st_dev && st.st_ino == listing.st_ino) continue;
    out.emplace(std::stoi(e.path().filename().string()), st.st_dev, st.st_ino);
  }
  return out;
}
inline bool opened_nothing_since(const DescriptorSet& before) {
  const DescriptorSet now = open_descriptor_set();
  return std::includes(before.begin(), before.end(), now.begin(), now.end());
}

}  // namespace fw::testing
