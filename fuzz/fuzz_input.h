// Small helpers shared by the harnesses. A failed property aborts, which the
// fuzzer reports as a crash and the replay test as a failure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fw::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `sep` byte.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// `count` copies of `piece` joined by `sep` inside `open` and `close`:
// "[{},{},…]" and the like, the large inputs of the slowdown checks.
inline std::string repeated(std::string_view open, std::string_view piece, std::string_view sep,
                            std::string_view close, std::size_t count) {
  std::string out(open);
  out.reserve(open.size() + count * (piece.size() + sep.size()) + close.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    out += piece;
  }
  out += close;
  return out;
}

// The slowdown check on a large input: `read` may take at most `factor`
// times what `baseline` (a plain linear read of the same text, such as the
// JSON reader alone) takes, and never less than `floor` is allowed. A read
// whose time grows with the square of the input is minutes past the bound on
// an input of a few hundred kilobytes, while a loaded machine slows both
// alike; the floor keeps a tiny baseline from making the bound tight.
template <typename Baseline, typename Read>
void check_no_slowdown(const char* what, Baseline&& baseline, Read&& read, double factor = 50,
                       std::chrono::milliseconds floor = std::chrono::milliseconds(2000)) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  baseline();
  const auto t1 = clock::now();
  read();
  const auto t2 = clock::now();
  const auto base = std::chrono::duration<double>(t1 - t0);
  const auto took = std::chrono::duration<double>(t2 - t1);
  const double bound =
      std::max(factor * base.count(), std::chrono::duration<double>(floor).count());
  if (took.count() > bound) {
    std::fprintf(stderr, "slowdown on a large input (%s): %.3f s, the baseline %.3f s\n", what,
                 took.count(), base.count());
    std::abort();
  }
}

}  // namespace fw::fuzz
