// Reading unsigned numbers written by outside programs and peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fw {

// The digits of an unsigned number in base 10 or 16 (0-9, and a-f or A-F in
// base 16), nothing else: no sign, no white space, no "0x". None for an empty
// text, any other character, or a value past 64 bits.
constexpr std::optional<std::uint64_t> parse_unsigned(std::string_view digits, int base = 10) {
  if (digits.empty()) return std::nullopt;
  const auto b = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  for (const char c : digits) {
    std::uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - d) / b) return std::nullopt;
    value = value * b + d;
  }
  return value;
}

}  // namespace fw
