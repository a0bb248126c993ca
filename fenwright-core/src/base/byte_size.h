// A byte count as messages name a limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fw {

// "64 MiB" or "4 KiB" for a whole number of them, else the count and `unit`,
// the message's own word for bytes ("bytes", "字节").
inline std::string byte_size_text(std::size_t bytes, std::string_view unit) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} {}", bytes, unit);
}

}  // namespace fw
