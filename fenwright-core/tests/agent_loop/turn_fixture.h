// Shared pieces of the turn tests: a recording sink, a real store in a
// temporary folder, the fake model server and a runtime with short limits.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_loop/events.h"
#include "agent_loop/runtime.h"
#include "agent_loop/turn_driver.h"
#include "agent_loop/turn_request.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
#include "testing/fake_model_server.h"
#include "testing/store_look.h"
#include "testing/temp_dir.h"

namespace fw::turn_testing {

using fw::testing::FakeModelServer;
using fw::testing::FakeReply;

// Records every event; an optional hook runs on the emitting thread after
// the event is recorded (tests use it to cancel or move the clock at an
// exact point of the turn).
class RecordingSink : public EventSink {
 public:
  void emit_agent_event(AgentEvent event) override {
    std::function<void(const AgentEvent&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      hook = hook_;
    }
    if (hook) hook(event);
  }
  void set_hook(std::function<void(const AgentEvent&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<AgentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(e.type_name());
    return out;
  }
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    }
    return out;
  }
  // The contents of the Text events, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& t : of<AgentEvent::Text>()) out.push_back(t.content);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AgentEvent> events_;
  std::function<void(const AgentEvent&)> hook_;
};

struct StoredEvent {
  std::string turn_id;
  std::string type;
  std::string data;
};

struct TurnUsage {
  std::string status;
  std::int64_t cancelled = 0;
  std::int64_t model_requests = 0;
  std::int64_t tool_calls = 0;
  std::int64_t tool_errors = 0;
  std::optional<std::string> error_type;
  bool completed_at = false;
};

using fw::testing::column_text;

// A folder, a store and a runtime that every turn test needs.
class TurnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("fw-turn");
    dir_ = temp_->path();
    std::filesystem::create_directories(dir_ / "work");
    auto s = open_event_store(dir_ / "agent.db");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
    // Every case of a table starts afresh: a new server, sink and runtime.
    server_ = std::make_unique<FakeModelServer>();
    sink_ = std::make_shared<RecordingSink>();
    gate_ = std::make_shared<RunGate>();
    runtime_ = new_agent_runtime(store_, short_settings());
    runtime_->llm.base_url = server_->base_url();
    request_ = TurnRequest{};
    request_.session_id = "sess-1";
    request_.input = "你好";
    request_.agent_id = "corvane-desktop";
    request_.tier = Tier::Standard;
    request_.mode = "auto";
    request_.api_key = "sk-test";
    request_.model = "deepseek-v4-pro";
    ASSERT_TRUE(create_session(*store_, request_.session_id, std::nullopt, request_.agent_id,
                               std::nullopt));
  }
  void TearDown() override {
    runtime_.reset();
    store_.reset();
    server_.reset();
    temp_.reset();
  }

  // Generous stream deadlines for a loaded machine, short pauses.
  static EngineSettings short_settings() {
    EngineSettings s;
    s.stream.first_chunk_timeout = Millis(10'000);
    s.stream.chunk_gap_timeout = Millis(10'000);
    s.stream.retry_pause = Millis(5);
    s.summary_request.total_timeout = Millis(20'000);
    s.permission_timeout = Millis(2'000);
    s.browser_retry_pause = Millis(5);
    s.browser_retry_budget = Millis(50);
    return s;
  }

  std::expected<TurnEnd, std::string> run_turn(const CancelToken& cancel = CancelToken(),
                                               std::string turn_id = "turn-1") {
    return run_turn_loop(TurnContext{.runtime = runtime_,
                                     .request = request_,
                                     .turn_id = std::move(turn_id),
                                     .tools = tools_,
                                     .sink = sink_,
                                     .executor = executor_,
                                     .cancel = cancel,
                                     .gate = std::make_shared<RunGate>()});  // each run its own
  }

  // The record of a turn of the fixture's request, for the tests that run
  // one step of a turn (a tool step, a call, a compaction) with it.
  TurnContext turn_of(const CancelToken& cancel) {
    return TurnContext{.runtime = runtime_,
                       .request = request_,
                       .turn_id = "turn-1",
                       .tools = tools_,
                       .sink = sink_,
                       .executor = executor_,
                       .cancel = cancel,
                       .gate = gate_};
  }

  static FakeReply answer(const std::string& text, const std::string& reasoning = "") {
    FakeReply r;
    if (!reasoning.empty()) r.reasoning(reasoning);
    r.text(text).finish("stop").usage(10, 5, 0).done();
    return r;
  }
  static FakeReply call(const std::string& id, const std::string& name,
                        const std::string& arguments) {
    FakeReply r;
    r.tool_call(0, id, name, arguments).finish("tool_calls").usage(10, 5, 0).done();
    return r;
  }

  template <typename Row>
  std::vector<Row> query(const std::string& sql, const std::function<Row(sqlite3_stmt*)>& read) {
    fw::testing::StoreLook db(dir_ / "agent.db");
    EXPECT_TRUE(db.is_open());
    std::vector<Row> out;
    EXPECT_TRUE(db.each_row(sql, [&](sqlite3_stmt* st) { out.push_back(read(st)); })) << sql;
    return out;
  }

  std::vector<StoredEvent> stored_events(const std::string& session_id = "sess-1") {
    return query<StoredEvent>(
        "SELECT turn_id, type, data FROM event WHERE session_id = '" + session_id +
            "' ORDER BY seq",
        [](sqlite3_stmt* st) {
          return StoredEvent{*column_text(st, 0), *column_text(st, 1), *column_text(st, 2)};
        });
  }
  std::vector<std::string> stored_event_types(const std::string& session_id = "sess-1") {
    std::vector<std::string> out;
    for (auto& e : stored_events(session_id)) out.push_back(e.type);
    return out;
  }

  std::optional<TurnUsage> turn_usage(const std::string& turn_id = "turn-1") {
    auto rows = query<TurnUsage>(
        "SELECT status, cancelled_by_user, model_request_count, tool_call_count, "
        "tool_error_count, error_type, completed_at FROM turn_usage WHERE id = '" +
            turn_id + "'",
        [](sqlite3_stmt* st) {
          TurnUsage u;
          u.status = *column_text(st, 0);
          u.cancelled = sqlite3_column_int64(st, 1);
          u.model_requests = sqlite3_column_int64(st, 2);
          u.tool_calls = sqlite3_column_int64(st, 3);
          u.tool_errors = sqlite3_column_int64(st, 4);
          u.error_type = column_text(st, 5);
          u.completed_at = sqlite3_column_type(st, 6) != SQLITE_NULL;
          return u;
        });
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }

  std::vector<StoredMessage> messages(const std::string& session_id = "sess-1") {
    auto m = load_messages(*store_, session_id);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : std::vector<StoredMessage>{};
  }
  std::vector<std::string> roles(const std::string& session_id = "sess-1") {
    std::vector<std::string> out;
    for (auto& m : messages(session_id)) out.push_back(m.role);
    return out;
  }

  // The body of the n-th request the model server received, parsed.
  json request_body(std::size_t n) {
    auto reqs = server_->requests();
    EXPECT_LT(n, reqs.size());
    if (n >= reqs.size()) return json();
    return json::parse(reqs[n].body);
  }

  // A table's cases call SetUp and TearDown once each, so every case gets
  // a fresh folder; TearDown removes it after what may still use it.
  std::optional<fw::testing::TempDir> temp_;
  std::filesystem::path dir_;
  std::unique_ptr<FakeModelServer> server_;
  std::shared_ptr<EventStore> store_;
  std::shared_ptr<AgentRuntime> runtime_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<ToolExecutor> executor_ = std::make_shared<BuiltinTools>();
  std::vector<ToolDefinition> tools_;
  TurnRequest request_;
  // The gate of the run that the tests' tool steps belong to.
  std::shared_ptr<RunGate> gate_ = std::make_shared<RunGate>();
};

}  // namespace fw::turn_testing
