// Turn engine cost per step, on a fresh session and on one of 2,000 stored
// messages: a turn of 20 tool steps (each one `read` of a small file) and a
// final answer against the fake model server with no delay. The baseline of
// the same run streams the same 21 replies alone through stream_model_reply,
// each with the very request the turn sent (rebuilt from the store after the
// turn, outside the timing), so building and sending the request body is in
// the baseline; the difference is the engine's own cost: the step's request
// messages, compaction's estimate, the tool list, the tool batch with its
// events and rows, the stored messages and the end of the turn. The request
// body's own cost is printed apart: the baseline against the same replies
// streamed with a one-message request.
//
// The run keeps to one core (`--any-core` lets it move): between two steps
// the turn waits for its tool call's task, and a turn woken on another core
// builds its next request body from cold caches, while the baseline streams
// its requests back to back. On a long session that difference (0.3-0.7 ms
// a step here) is the body's, yet it would be counted as the engine's.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent_loop/runtime.h"
#include "agent_loop/stream.h"
#include "agent_loop/turn_driver.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
#include "prompt/system_prompt.h"
#include "testing/fake_model_server.h"
#include "tools/definitions.h"
#include "tools/executor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kToolSteps = 20;
constexpr int kSteps = kToolSteps + 1;  // and the final answer
constexpr int kRounds = 7;
constexpr int kLongSession = 2'000;  // stored messages before the turn

class NullSink : public fw::EventSink {
 public:
  void emit_agent_event(fw::AgentEvent) override {}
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

// A stored history of n messages in rounds of four: a question, a reply that
// reads a file, its result and the answer (short texts, so the history stays
// below the compaction trigger).
void store_history(fw::EventStore& store, const std::string& session, int n) {
  for (int i = 0; i < n; ++i) {
    const int k = i / 4;
    const std::string id = fw::new_uuid_v4();
    fw::NewMessage m{.id = id, .session_id = session, .role = "user"};
    std::string content;
    std::string calls;
    std::string call_id;
    switch (i % 4) {
      case 0:
        content = fmt::format("第{}个问题：这份报表怎么看", k);
        break;
      case 1:
        m.role = "assistant";
        calls = fmt::format(
            R"([{{"function":{{"arguments":"{{\"path\":\"old{}.txt\"}}","name":"read"}},"id":"old_{}","type":"function"}}])",
            k, k);
        m.tool_calls = calls;
        break;
      case 2:
        m.role = "tool";
        content = fmt::format("    1\t第{}份报表的内容", k);
        call_id = fmt::format("old_{}", k);
        m.tool_call_id = call_id;
        break;
      default:
        m.role = "assistant";
        content = fmt::format("第{}份报表看完了，要点如下。", k);
        break;
    }
    if (!content.empty()) m.content = content;
    if (!fw::append_message(store, m)) {
      std::fprintf(stderr, "cannot store the history\n");
      std::exit(1);
    }
  }
}

struct Figures {
  double turn = 0;      // the whole turn
  double baseline = 0;  // the same replies with the same requests, streamed alone
  double plain = 0;     // the same replies with a one-message request
};

class Bench {
 public:
  Bench() {
    dir_ = std::filesystem::temp_directory_path() / ("fw-turn-bench-" + fw::new_uuid_v4());
    std::filesystem::create_directories(dir_ / "work");
    for (int i = 0; i < kToolSteps; ++i) {
      std::ofstream(dir_ / "work" / fmt::format("f{}.txt", i)) << "一行小小的内容\n第二行\n";
    }
    auto store = fw::open_event_store(dir_ / "agent.db");
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().c_str());
      std::exit(1);
    }
    store_ = *store;
    runtime_ = fw::new_agent_runtime(store_);
    runtime_->llm.base_url = server_.base_url();
  }
  ~Bench() {
    runtime_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Figures run(int stored, int round) {
    Figures f;
    fw::TurnRequest request;
    request.session_id = fmt::format("bench-{}-{}", stored, round);
    request.input = "把二十个文件逐个读一遍";
    request.agent_id = "corvane-desktop";
    request.tier = fw::Tier::Standard;
    request.mode = "auto";
    request.api_key = "k";
    request.model = "bench";
    request.work_dir = (dir_ / "work").string();
    (void)fw::create_session(*store_, request.session_id, std::nullopt, request.agent_id,
                             request.work_dir);
    store_history(*store_, request.session_id, stored);

    // The whole turn.
    for (auto& r : replies()) server_.enqueue(std::move(r));
    const std::size_t before = server_.request_count();
    const std::string turn_id = fw::new_uuid_v4();
    const auto t0 = Clock::now();
    auto r = fw::run_turn_loop(fw::TurnContext{.runtime = runtime_,
                                               .request = request,
                                               .turn_id = turn_id,
                                               .tools = tools_,
                                               .sink = sink_,
                                               .executor = executor_,
                                               .cancel = fw::CancelToken(),
                                               .gate = std::make_shared<fw::RunGate>()});
    f.turn = seconds(Clock::now() - t0);
    if (!r || server_.request_count() != before + kSteps) {
      std::fprintf(stderr, "the turn failed or made %zu requests\n",
                   server_.request_count() - before);
      std::exit(1);
    }

    // The requests the turn sent, rebuilt from what it stored: step i saw the
    // stored history, the user message and the i tool steps before it.
    auto stored_messages = fw::load_messages(*store_, request.session_id);
    if (!stored_messages) std::exit(1);
    std::vector<fw::ChatRequest> requests;
    for (int i = 0; i < kSteps; ++i) {
      const std::size_t seen = static_cast<std::size_t>(stored + 1 + 2 * i);
      std::vector<fw::StoredMessage> prefix(stored_messages->begin(),
                                            stored_messages->begin() + seen);
      fw::ChatRequest req = plain_request();
      req.messages = {fw::ChatMessage{fw::system_prompt_text(fw::prompt_request(request)),
                                      {},
                                      {},
                                      {},
                                      fw::MessageRole::System}};
      for (auto& m : fw::history_messages(prefix)) req.messages.push_back(std::move(m));
      req.tools = tools_;
      requests.push_back(std::move(req));
    }
    f.baseline = stream_alone(requests);

    const std::vector<fw::ChatRequest> plain(kSteps, plain_request());
    f.plain = stream_alone(plain);
    return f;
  }

 private:
  static fw::ChatRequest plain_request() {
    fw::ChatRequest req;
    req.model = "bench";
    req.messages = {fw::ChatMessage{"hi", {}, {}, {}, fw::MessageRole::User}};
    req.reasoning_effort = "high";
    req.temperature = 0.7;
    return req;
  }

  // The turn's replies through the streamer alone, one request each.
  double stream_alone(const std::vector<fw::ChatRequest>& requests) {
    for (auto& r : replies()) server_.enqueue(std::move(r));
    fw::RouteDecision route;
    route.model = {"bench", fw::ModelProvider::Deepseek};
    route.fallback = {"bench", fw::ModelProvider::Deepseek};
    fw::TurnTracker tracker;
    fw::TurnRequest request;
    request.session_id = "bench-stream";
    request.api_key = "k";
    request.tier = fw::Tier::Standard;
    const auto t0 = Clock::now();
    for (const auto& req : requests) {
      fw::reset_turn_tracker(tracker);
      // The runtime's base URL is the fake server's, as for the turn.
      const fw::TurnContext turn{.runtime = runtime_,
                                 .request = request,
                                 .turn_id = "bench-stream",
                                 .tools = {},
                                 .sink = sink_,
                                 .executor = executor_,
                                 .cancel = fw::CancelToken(),
                                 .gate = std::make_shared<fw::RunGate>()};
      auto r = fw::stream_model_reply(turn, req, route, tracker);
      if (!r) {
        std::fprintf(stderr, "stream failed: %s\n", r.error().c_str());
        std::exit(1);
      }
    }
    return seconds(Clock::now() - t0);
  }

  fw::testing::FakeModelServer server_;
  std::filesystem::path dir_;
  std::shared_ptr<fw::EventStore> store_;
  std::shared_ptr<fw::AgentRuntime> runtime_;
  std::shared_ptr<NullSink> sink_ = std::make_shared<NullSink>();
  std::shared_ptr<fw::ToolExecutor> executor_ = std::make_shared<fw::BuiltinTools>();
  const std::vector<fw::ToolDefinition> tools_ = fw::builtin_tool_definitions();
};

// Keeps this process (and every thread it starts later) on the first core it
// may use; that core, or -1 when it cannot.
int keep_to_one_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool any_core = argc > 1 && std::string_view(argv[1]) == "--any-core";
  // Before the fake server's threads start, so that they stay there too.
  const int cpu = any_core ? -1 : keep_to_one_core();
  Bench bench;
  struct Row {
    const char* what;
    int stored;
    double engine_ms = 0;  // per step
    double body_ms = 0;    // per step
    double stream_ms = 0;  // per step, one-message requests
  };
  Row rows[] = {{"fresh session", 0}, {"2,000 stored messages", kLongSession}};
  for (Row& row : rows) {
    std::vector<double> engine, body, stream;
    for (int round = 0; round < kRounds; ++round) {
      const Figures f = bench.run(row.stored, round);
      engine.push_back((f.turn - f.baseline) / kSteps * 1e3);
      body.push_back((f.baseline - f.plain) / kSteps * 1e3);
      stream.push_back(f.plain / kSteps * 1e3);
    }
    row.engine_ms = median(engine);
    row.body_ms = median(body);
    row.stream_ms = median(stream);
  }
  std::printf(
      "turn_bench: %d tool steps (read of a small file) and a final answer, median of %d, %s\n",
      kToolSteps, kRounds, cpu >= 0 ? fmt::format("on core {}", cpu).c_str() : "on any core");
  for (const Row& row : rows) {
    std::printf(
        "  %-22s engine per step %7.3f ms | request body per step %7.3f ms | "
        "reply streamed alone %7.3f ms\n",
        row.what, row.engine_ms, row.body_ms, row.stream_ms);
  }
  std::printf("  engine per step, %d stored / fresh : %6.2fx (target <= 1.5x)\n", kLongSession,
              rows[1].engine_ms / rows[0].engine_ms);
  return 0;
}
