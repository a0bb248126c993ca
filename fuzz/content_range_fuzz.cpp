// The Content-Range reader of the model download: the input is the header's
// value. Properties: it reads exactly "bytes F-L/S", "bytes F-L/*" and
// "bytes */S" with decimal digits only, each number within 64 bits, and
// gives back the first byte and the size those texts name.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "node/internal.h"

namespace {

enum class Number { Star, Digits, Bad };

// "*", or decimal digits that fit 64 bits; read apart from the reader.
Number read_number(std::string_view s, std::optional<std::uint64_t>& out) {
  if (s == "*") return Number::Star;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return Number::Bad;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return Number::Bad;
  out = v;
  return Number::Digits;
}

// What the header should read as, by the grammar alone.
std::optional<corvane::node::ContentRange> expected(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  corvane::node::ContentRange want;
  const Number size = read_number(v.substr(slash + 1), want.size);
  if (size == Number::Bad) return std::nullopt;
  const std::string_view range = v.substr(0, slash);
  if (range == "*") {
    if (size == Number::Star) return std::nullopt;  // "*/*" names nothing
    return want;
  }
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (read_number(range.substr(0, dash), want.first) != Number::Digits ||
      read_number(range.substr(dash + 1), last) != Number::Digits) {
    return std::nullopt;
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fw::fuzz::check;
  const std::string value(fw::fuzz::text_of(data, size));
  const auto got = corvane::node::parse_content_range(value);
  const auto want = expected(value);
  check(got.has_value() == want.has_value(), "the reader takes exactly the three forms");
  if (got) {
    check(got->first == want->first, "the first byte is the one written");
    check(got->size == want->size, "the size is the one written");
    check(got->first || got->size, "a read value names a first byte or a size");
  }
  check(!corvane::node::parse_content_range(std::nullopt), "no header reads as nothing");
  return 0;
}
