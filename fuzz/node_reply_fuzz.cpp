// What the node reads from its peers: a poll reply of the node service, a
// whole local chat answer (with any status) and a streamed one. Pieces of
// the input are cut at 0xFF bytes: the first is the poll reply, the second
// the whole answer, the rest the streamed answer in the pieces it arrives in.
// Properties: whatever arrives becomes JSON the node can send on, an error
// text is valid UTF-8 of bounded length, and the streamed answer's reading
// does not depend on where its pieces were cut.
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"
#include "node/internal.h"

namespace {

using corvane::node::RelayReader;

struct Reading {
  bool failed = false;
  std::string deltas;
  std::uint64_t count = 0;
  fw::json usage;
  bool done = false;
};

template <typename Pieces>
Reading read_stream(const Pieces& pieces) {
  RelayReader reader;
  Reading out;
  for (const auto& p : pieces) {
    if (!reader.feed(p)) {
      out.failed = true;
      return out;
    }
    out.deltas += reader.take_pending();
  }
  out.count = reader.count();
  out.usage = reader.usage();
  out.done = reader.done_seen();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fw::fuzz::check;
  const auto parts = fw::fuzz::split(fw::fuzz::text_of(data, size), '\xFF');

  if (auto task = corvane::node::polled_task(parts[0])) {
    const std::string body = fw::dump_json(fw::json{{"messages", task->messages},
                                                    {"stream", task->stream},
                                                    {"task_id", task->task_id}});
    check(fw::utf8::is_valid(body), "a polled task is sent on as valid UTF-8");
  }

  if (parts.size() > 1) {
    const auto whole = corvane::node::whole_result(parts[1]);
    check(fw::utf8::is_valid(fw::dump_json(whole.result)), "a result is sent on as valid UTF-8");
    const int status = 400 + static_cast<int>(parts[1].size() % 200);
    const std::string text = corvane::node::local_error_text(status, parts[1]);
    check(fw::utf8::is_valid(text), "an error text is valid UTF-8");
    check(text.size() <= 64 + 300, "an error text is bounded");
  }

  if (parts.size() > 2) {
    const std::vector<std::string_view> pieces(parts.begin() + 2, parts.end());
    std::string joined;
    for (auto p : pieces) joined += p;
    const Reading cut = read_stream(pieces);
    const Reading whole = read_stream(std::vector<std::string_view>{joined});
    check(cut.failed == whole.failed, "an event past the limit fails however it is cut");
    if (!cut.failed) {
      check(cut.deltas == whole.deltas, "the deltas do not depend on the cuts");
      check(cut.count == whole.count && cut.done == whole.done && cut.usage == whole.usage,
            "count, usage and [DONE] do not depend on the cuts");
      check(fw::utf8::is_valid(cut.deltas), "the deltas are valid UTF-8");
      check(fw::utf8::is_valid(fw::dump_json(cut.usage)), "the usage is sent on as valid UTF-8");
    }
  }
  return 0;
}
