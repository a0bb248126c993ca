// The event reader: the body cut into pieces at the input's 0xFF bytes must
// give the same events, rest and failure as the body fed whole; each event
// then goes through the chunk parser.
#include <string>
#include <vector>

#include "base/sse.h"
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"
#include "llm_client/stream_chunk.h"

namespace {

struct Seen {
  std::vector<std::string> events;
  std::string rest;
  bool failed = false;
  bool operator==(const Seen&) const = default;
};

Seen read(const std::vector<std::string_view>& pieces) {
  fw::sse::EventReader reader(256);  // small, so the limit is reached
  Seen seen;
  for (auto p : pieces) {
    reader.feed(p);
    for (;;) {
      auto e = reader.next();
      if (!e) {
        seen.failed = true;
        break;
      }
      if (!*e) break;
      seen.events.push_back(std::move(**e));
    }
  }
  seen.rest = reader.take_rest();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fw::fuzz::split(fw::fuzz::text_of(data, size), '\xFF');
  std::string whole;
  for (auto p : pieces) whole += p;
  const Seen cut = read(pieces);
  fw::fuzz::check(cut == read({whole}), "pieces and whole body give the same events");
  for (const auto& e : cut.events) {
    fw::fuzz::check(!e.empty() && e.back() == '\n', "an event ends with its line end");
    (void)fw::parse_stream_chunk(fw::utf8::decode_lossy(e));
  }
  return 0;
}
