// The outside-JSON reader with its depth check: nothing deeper than the limit
// gets through, no NUL byte ends the text early, and what parses is written
// and read back unchanged.
#include "base/json.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fw::fuzz::text_of(data, size);
  const std::size_t depth = fw::json_nesting_depth(text);
  auto v = fw::parse_json(text, 16);
  (void)fw::parse_ordered_json(text, 16);
  if (!v) return 0;
  fw::fuzz::check(depth <= 16, "nesting over the limit is refused");
  fw::fuzz::check(text.find('\0') == std::string_view::npos, "nothing after a NUL is skipped");
  const std::string dumped = fw::dump_json(*v);
  auto again = fw::parse_json(dumped, 16);
  fw::fuzz::check(again.has_value(), "a dumped value parses");
  fw::fuzz::check(fw::dump_json(*again) == dumped, "a dumped value reads back unchanged");
  return 0;
}
