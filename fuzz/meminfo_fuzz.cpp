// The /proc/meminfo reader of the hardware probe: the input, cut at the
// first 0xFF byte, is the file and a tail. Properties: the first line that
// starts with "MemTotal:" alone decides, its number in bytes ("kB" is 1024),
// none when it does not read or does not fit 64 bits; lines before it and
// anything after it change nothing.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::string_view kKey = "MemTotal:";
constexpr std::string_view kBlank = " \t\r\n";

std::string_view trimmed(std::string_view s) {
  const auto a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

// The first line that starts with "MemTotal:", and where it ends (its
// newline, or the end of the text); none without one.
struct KeyLine {
  std::string_view line;
  std::size_t end = 0;
};
std::optional<KeyLine> key_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(kKey)) return KeyLine{line, end};
    start = end + 1;
  }
  return std::nullopt;
}

// The value by the file's format, read apart from the reader.
std::optional<std::uint64_t> expected(std::string_view text) {
  const auto key = key_line(text);
  if (!key) return std::nullopt;
  std::string_view n_text = trimmed(key->line.substr(kKey.size()));
  std::uint64_t unit = 1;
  if (n_text.ends_with("kB")) {
    unit = 1024;
    n_text = trimmed(n_text.substr(0, n_text.size() - 2));
  }
  if (n_text.empty() || n_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(n_text.data(), n_text.data() + n_text.size(), n);
  if (ec != std::errc() || p != n_text.data() + n_text.size()) return std::nullopt;
  if (n > UINT64_MAX / unit) return std::nullopt;
  return n * unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::app::mem_total_in;
  using fw::fuzz::check;
  const auto parts = fw::fuzz::split(fw::fuzz::text_of(data, size), '\xFF');
  const std::string_view text = parts[0];
  const auto got = mem_total_in(text);
  check(got == expected(text), "MemTotal reads as its number of bytes");

  const std::string after_other = "MemFree:        1024 kB\n" + std::string(text);
  check(mem_total_in(after_other) == got, "a line before MemTotal changes nothing");

  if (parts.size() > 1) {
    if (const auto key = key_line(text)) {
      const std::string with_tail = std::string(text.substr(0, key->end)) + "\n" +
                                    std::string(parts[1]);
      check(mem_total_in(with_tail) == got, "what follows the MemTotal line changes nothing");
    }
  }
  return 0;
}
