// canonical_arguments_text: the canonical form of JSON arguments is its own
// canonical form. (Text that is not JSON is only trimmed, and the trimmed
// text may be JSON in another spelling, so no such rule holds for it.)
#include "agent_loop/loop_helpers.h"
#include "base/json.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fw::fuzz::text_of(data, size);
  const std::string once = fw::canonical_arguments_text(text);
  if (fw::parse_json(text)) {
    fw::fuzz::check(fw::canonical_arguments_text(once) == once, "canonical text is stable");
  }
  return 0;
}
