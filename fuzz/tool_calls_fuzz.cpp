// A stored tool-call list through its strict reader; what it accepts must
// survive being written and read again.
#include "base/json.h"
#include "fuzz/fuzz_input.h"
#include "llm_client/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto calls = fw::parse_tool_calls(fw::fuzz::text_of(data, size));
  if (!calls) return 0;
  const std::string again = fw::dump_json(fw::tool_call_vec_to_json(*calls));
  auto reread = fw::parse_tool_calls(again);
  fw::fuzz::check(reread.has_value(), "a written tool-call list reads back");
  fw::fuzz::check(fw::dump_json(fw::tool_call_vec_to_json(*reread)) == again,
                  "a written tool-call list reads back unchanged");
  return 0;
}
