// canonical_arguments_text: its result is its own canonical form.
#include "agent_loop/loop_helpers.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string once = fw::canonical_arguments_text(fw::fuzz::text_of(data, size));
  fw::fuzz::check(fw::canonical_arguments_text(once) == once, "canonical text is stable");
  return 0;
}
