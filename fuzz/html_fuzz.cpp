// A fetched page's text through html_to_text.
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"
#include "tools/executor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arbitrary bytes are made valid UTF-8 first, because the check below holds html_to_text to
  // valid output only for valid input.
  const std::string page = fw::utf8::decode_lossy(fw::fuzz::text_of(data, size));
  const std::string text = fw::html_to_text(page);
  fw::fuzz::check(fw::utf8::is_valid(text), "the text of valid input is valid UTF-8");
  return 0;
}
