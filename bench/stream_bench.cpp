// Stream throughput: a reply of 10,000 text chunks from the fake model server
// through stream_model_reply (real store, events, guards), against reading
// the same bytes from the socket only. Also compares the per-chunk cost at
// the start and at the end of the answer, which must stay flat.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_loop/runtime.h"
#include "agent_loop/stream.h"
#include "base/http.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
#include "testing/fake_model_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChunks = 10'000;
// Must stay below kChunks, because the stamps are indexed at kEdge and at kChunks - 1 - kEdge.
constexpr int kEdge = 1'000;  // chunks compared at the start and the end

// Notes when each answer piece arrives.
class TimingSink : public fw::EventSink {
 public:
  // Only Text events are stamped, so the stamp count can be checked against kChunks. The lock
  // covers the push alone; main reads the stamps without it, after stream_model_reply has
  // returned.
  void emit_agent_event(fw::AgentEvent event) override {
    if (std::holds_alternative<fw::AgentEvent::Text>(event.value)) {
      std::lock_guard lock(mu_);
      stamps.push_back(Clock::now());
    }
  }
  std::mutex mu_;
  std::vector<Clock::time_point> stamps;
};

// Each text carries its own number, so the pieces grow slightly: 16 bytes of UTF-8 for chunk 0, 19
// for chunk 9999, and 188,890 bytes for the whole answer.
fw::testing::FakeReply make_reply() {
  fw::testing::FakeReply r;
  for (int i = 0; i < kChunks; ++i) r.text(fmt::format("第{}段文字，", i));
  r.usage(1000, 20000, 0).done();
  return r;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  fw::testing::FakeModelServer server;

  // Baseline: the same reply's bytes, only read from the socket.
  server.enqueue(make_reply());
  fw::http::Request raw;
  raw.method = "POST";
  raw.url = server.base_url() + "/chat/completions";
  fw::http::set_json_body(raw, "{}");
  // Started before the open, so connecting and sending the request count here as they do in the
  // full run.
  const auto raw_start = Clock::now();
  auto stream = fw::http::Stream::open(raw, fw::CancelToken::none());
  if (!stream) {
    std::fprintf(stderr, "open failed: %s\n", stream.error().text.c_str());
    return 1;
  }
  std::size_t bytes = 0;
  for (;;) {
    auto piece = (*stream)->next_chunk(fw::deadline_in(fw::kForever), fw::CancelToken::none());
    // Ends on a failed read (the outer test) as well as on an empty optional (the inner one). The
    // bytes counted are all that the stream hands over, not the answer text alone.
    if (!piece || !*piece) break;
    bytes += (*piece)->size();
  }
  const double raw_s = seconds(Clock::now() - raw_start);

  // Through the stream step, with a real store.
  const auto dir = std::filesystem::temp_directory_path() / ("fw-bench-" + fw::new_uuid_v4());
  std::filesystem::create_directories(dir);
  auto store = fw::open_event_store(dir / "agent.db");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 1;
  }
  server.enqueue(make_reply());
  fw::ChatRequest req;
  req.model = "bench";
  req.messages = {fw::ChatMessage{"hi", {}, {}, {}, fw::MessageRole::User}};
  fw::RouteDecision route;
  route.fallback = {"hy3", fw::ModelProvider::Hy3};
  fw::TurnTracker tracker;
  auto timing = std::make_shared<TimingSink>();
  // Stays valid to the end of main, because `timing` keeps its own share of the sink after the
  // context has copied the pointer.
  TimingSink& sink = *timing;
  fw::TurnRequest turn_request;
  turn_request.session_id = "bench-session";
  turn_request.api_key = "k";
  turn_request.tier = fw::Tier::Standard;
  turn_request.base_url = server.base_url();
  // turn_request is moved from here, so every field, the fake server's base URL included, has to
  // be set above.
  const fw::TurnContext turn{.runtime = fw::new_agent_runtime(*store),
                             .request = std::move(turn_request),
                             .turn_id = "bench-turn",
                             .tools = {},
                             .sink = timing,
                             .executor = nullptr,
                             .cancel = fw::CancelToken(),
                             .gate = std::make_shared<fw::RunGate>()};
  const auto full_start = Clock::now();
  auto result = fw::stream_model_reply(turn, req, route, tracker);
  const double full_s = seconds(Clock::now() - full_start);
  // For scale: the store appends alone (one "text" event per chunk).
  const auto append_start = Clock::now();
  // Uses a session id of its own, so these rows don't join the streamed session's. The doubled
  // braces are fmt escapes: chunk 0 stores {"content":"第0段文字，"}.
  for (int i = 0; i < kChunks; ++i) {
    (void)fw::append_event(**store, "bench-session-2", "bench-turn", "text",
                           fmt::format(R"({{"content":"第{}段文字，"}})", i));
  }
  const double append_s = seconds(Clock::now() - append_start);
  store->reset();
  std::error_code ec;
  // The error_code overload doesn't throw on a failed removal, so the measured figures still get
  // printed. It comes before the check below, so a failed stream leaves no early return ahead of
  // the cleanup.
  std::filesystem::remove_all(dir, ec);
  // Guards the indexing below, which needs all kChunks stamps. It also demands exactly one Text
  // event per chunk: merged or split pieces would end the run here.
  if (!result || sink.stamps.size() != static_cast<std::size_t>(kChunks)) {
    std::fprintf(stderr, "stream failed: %s (%zu chunks)\n", result ? "" : result.error().c_str(),
                 sink.stamps.size());
    return 1;
  }

  // Stamps 0 to 1000 span 1,000 gaps, so the wait for the first chunk is left out. If they take
  // 0.05 s, the result is 0.05 / 1000 * 1e6 = 50 us per chunk.
  const double head_us = seconds(sink.stamps[kEdge] - sink.stamps[0]) / kEdge * 1e6;
  // The same number of gaps at the other end, stamps 8999 to 9999. A tail of 60 us against a head
  // of 50 us prints a ratio of 1.20; a flat cost stays near 1.
  const double tail_us =
      seconds(sink.stamps[kChunks - 1] - sink.stamps[kChunks - 1 - kEdge]) / kEdge * 1e6;
  std::printf("stream_bench: %d text chunks, %zu bytes, answer %zu bytes\n", kChunks, bytes,
              tracker.text.size());
  std::printf("  socket only         : %10.0f chunks/s (%.3f s)\n", kChunks / raw_s, raw_s);
  std::printf("  stream_model_reply  : %10.0f chunks/s (%.3f s)\n", kChunks / full_s, full_s);
  std::printf("  store appends alone : %10.0f events/s (%.3f s)\n", kChunks / append_s, append_s);
  // Compares times, not rates, so larger is slower: 0.5 s against 0.1 s prints 5.00x.
  std::printf("  ratio (full / raw)  : %10.2fx the time\n", full_s / raw_s);
  std::printf("  per chunk, first %d: %.1f us; last %d: %.1f us (ratio %.2f)\n", kEdge, head_us,
              kEdge, tail_us, tail_us / head_us);
  return 0;
}
