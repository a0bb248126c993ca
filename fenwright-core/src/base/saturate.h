// Sums of counts that come from outside (token counts a server reports):
// they saturate at the top instead of wrapping into a small number.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace fw {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// For a signed 64-bit column (SQLite INTEGER): counts above its range store as its maximum.
constexpr std::int64_t clamp_to_int64(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(n, kMax));
}

}  // namespace fw
