// One server-sent event's text through the chunk parser.
#include "fuzz/fuzz_input.h"
#include "llm_client/stream_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fw::parse_stream_chunk(fw::fuzz::text_of(data, size));
  return 0;
}
