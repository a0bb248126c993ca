// Turn engine overhead: a turn of 20 tool steps (each one `read` of a small
// file) and a final answer against the fake model server with no delay,
// against the same 21 replies streamed alone through stream_model_reply in
// the same run. The difference is the engine's own cost: prompt building
// from the store, the tool list, the tool batch with its events and rows,
// the stored messages and the end of the turn.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_loop/runtime.h"
#include "agent_loop/stream.h"
#include "agent_loop/turn_driver.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
#include "testing/fake_model_server.h"
#include "tools/definitions.h"
#include "tools/executor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kToolSteps = 20;
constexpr int kSteps = kToolSteps + 1;  // and the final answer
constexpr int kRounds = 7;

class NullSink : public fw::EventSink {
 public:
  std::expected<void, std::string> emit_agent_event(fw::AgentEvent) override { return {}; }
};

// The replies of one turn: a read of file i in step i, then the answer.
std::vector<fw::testing::FakeReply> replies() {
  std::vector<fw::testing::FakeReply> out;
  for (int i = 0; i < kToolSteps; ++i) {
    fw::testing::FakeReply r;
    r.tool_call(0, fmt::format("call_{}", i), "read", fmt::format(R"({{"path":"f{}.txt"}})", i))
        .finish("tool_calls")
        .usage(200, 20, 0)
        .done();
    out.push_back(std::move(r));
  }
  fw::testing::FakeReply answer;
  answer.text("二十个文件都读完了。").finish("stop").usage(200, 20, 0).done();
  out.push_back(std::move(answer));
  return out;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  fw::testing::FakeModelServer server;
  const auto dir = std::filesystem::temp_directory_path() / ("fw-turn-bench-" + fw::new_uuid_v4());
  std::filesystem::create_directories(dir / "work");
  for (int i = 0; i < kToolSteps; ++i) {
    std::ofstream(dir / "work" / fmt::format("f{}.txt", i)) << "一行小小的内容\n第二行\n";
  }
  auto store = fw::open_event_store(dir / "agent.db");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 1;
  }
  auto runtime = fw::new_agent_runtime(*store);
  runtime->llm.base_url = server.base_url();
  auto sink = std::make_shared<NullSink>();
  auto executor = std::make_shared<fw::BuiltinTools>();
  const auto tools = fw::builtin_tool_definitions();

  std::vector<double> turn_s, stream_s;
  for (int round = 0; round < kRounds; ++round) {
    // The replies alone, each through the streamer with a one-message request.
    for (auto& r : replies()) server.enqueue(std::move(r));
    fw::ChatRequest req;
    req.model = "bench";
    req.messages = {fw::ChatMessage{"hi", {}, {}, {}, fw::MessageRole::User}};
    req.reasoning_effort = "high";
    fw::RouteDecision route;
    route.model = {"bench", fw::ModelProvider::Deepseek};
    route.fallback = {"bench", fw::ModelProvider::Deepseek};
    fw::TurnTracker tracker;
    const auto s0 = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      fw::reset_turn_tracker(tracker);
      const std::string base = server.base_url();
      const fw::CancelToken cancel;
      fw::RunGate gate;
      auto r = fw::stream_model_reply(fw::StreamReplyArgs{.base_url = base,
                                                          .key = "k",
                                                          .turn_id = "bench-stream",
                                                          .session_id = "bench-stream",
                                                          .request = req,
                                                          .route = route,
                                                          .tracker = tracker,
                                                          .sink = *sink,
                                                          .store = **store,
                                                          .gate = gate,
                                                          .cancel = cancel});
      if (!r) {
        std::fprintf(stderr, "stream failed: %s\n", r.error().c_str());
        return 1;
      }
    }
    stream_s.push_back(seconds(Clock::now() - s0));

    // The whole turn, in a session of its own.
    for (auto& r : replies()) server.enqueue(std::move(r));
    fw::TurnRequest request;
    request.session_id = fmt::format("bench-{}", round);
    request.input = "把二十个文件逐个读一遍";
    request.agent_id = "corvane-desktop";
    request.tier = fw::Tier::Standard;
    request.mode = "auto";
    request.api_key = "k";
    request.model = "bench";
    request.work_dir = (dir / "work").string();
    (void)fw::create_session(**store, request.session_id, std::nullopt, request.agent_id,
                             request.work_dir);
    const std::string turn_id = fw::new_uuid_v4();
    const auto t0 = Clock::now();
    auto r = fw::run_turn_loop(fw::TurnInputs{.runtime = runtime,
                                              .request = request,
                                              .turn_id = turn_id,
                                              .tools = tools,
                                              .sink = sink,
                                              .executor = executor,
                                              .cancel = fw::CancelToken()});
    turn_s.push_back(seconds(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "turn failed: %s\n", r.error().c_str());
      return 1;
    }
    if (server.request_count() != static_cast<std::size_t>((round + 1) * 2 * kSteps)) {
      std::fprintf(stderr, "turn made %zu requests in all, expected %d\n", server.request_count(),
                   (round + 1) * 2 * kSteps);
      return 1;
    }
  }
  runtime.reset();
  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double turn = median(turn_s);
  const double stream = median(stream_s);
  const double engine = turn - stream;
  std::printf("turn_bench: %d tool steps (read of a small file) and a final answer, median of %d\n",
              kToolSteps, kRounds);
  std::printf("  whole turn                 : %8.2f ms\n", turn * 1e3);
  std::printf("  replies streamed alone     : %8.2f ms\n", stream * 1e3);
  std::printf("  engine's own cost per step : %8.3f ms\n", engine / kSteps * 1e3);
  std::printf("  ratio (engine / streaming) : %8.2fx\n", engine / stream);
  return 0;
}
