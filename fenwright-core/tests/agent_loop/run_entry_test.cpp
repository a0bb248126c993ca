#include "agent_loop/run_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "mcp_bridge/mcp_bridge.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using turn_testing::FakeReply;
using turn_testing::RecordingSink;
using turn_testing::TurnFixture;

using testing::eventually;

// How long a test waits for a run to get somewhere (20 s: a loaded machine),
// looking every 10 ms.
constexpr auto kPatience = std::chrono::seconds(20);
constexpr auto kSlice = std::chrono::milliseconds(10);

class RunEntryTest : public TurnFixture {
 protected:
  std::expected<void, std::string> run(std::shared_ptr<EventSink> sink = nullptr) {
    return run_agent_turn(AgentRun{.runtime = runtime_,
                                   .request = request_,
                                   .sink = sink ? sink : sink_,
                                   .tools = tools_,
                                   .executor = executor_});
  }
  bool tables_empty() {
    // Both at once, in the runtime's lock order.
    return runtime_->cancel_tokens.with([&](const auto& tokens) {
      return runtime_->running_sessions.with(
          [&](const auto& running) { return tokens.empty() && running.empty(); });
    });
  }
  std::optional<CancelToken> running_token() {
    return runtime_->cancel_tokens.with([&](const auto& tokens) -> std::optional<CancelToken> {
      auto it = tokens.find(request_.session_id);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    });
  }
  std::vector<std::string> usage_statuses() {
    return query<std::string>(
        "SELECT status FROM turn_usage WHERE session_id = 'sess-1' ORDER BY started_at, rowid",
        [](sqlite3_stmt* st) { return *turn_testing::column_text(st, 0); });
  }
  // An abandoned turn's task holds the page's sink (through its gate) until
  // it has really ended.
  bool abandoned_turn_ended() {
    return eventually([&] { return sink_.use_count() == 1; }, kPatience, kSlice);
  }
  // The stored event types of one turn, in store order.
  std::vector<std::string> event_types_of(const std::string& turn_id) {
    std::vector<std::string> out;
    for (const auto& e : stored_events()) {
      if (e.turn_id == turn_id) out.push_back(e.type);
    }
    return out;
  }
};

TEST_F(RunEntryTest, SessionForAgentKeepsOneSessionPerAgentAndFolder) {
  EXPECT_EQ(agent_key("corvane-desktop", std::nullopt), "corvane-desktop@default");
  EXPECT_EQ(agent_key("writer", "/tmp/w"), "writer@/tmp/w");
  const std::string a = session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  EXPECT_EQ(session_for_agent(*runtime_, "corvane-desktop", std::nullopt), a);
  const std::string b = session_for_agent(*runtime_, "corvane-desktop", "/tmp/w");
  EXPECT_NE(a, b);
  const auto rows = query<std::pair<std::string, std::optional<std::string>>>(
      "SELECT agent_id, parent_id FROM session WHERE id = '" + a + "'", [](sqlite3_stmt* st) {
        return std::pair{*turn_testing::column_text(st, 0), turn_testing::column_text(st, 1)};
      });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "corvane-desktop");
  EXPECT_FALSE(rows[0].second);
}

TEST_F(RunEntryTest, NewSessionForAgentReplacesTheRememberedOne) {
  const std::string a = session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  const std::string c = new_session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  EXPECT_NE(c, a);
  EXPECT_EQ(session_for_agent(*runtime_, "corvane-desktop", std::nullopt), c);
  // Another folder's session is not touched.
  const std::string w = session_for_agent(*runtime_, "corvane-desktop", "/tmp/w");
  EXPECT_NE(new_session_for_agent(*runtime_, "corvane-desktop", std::nullopt), c);
  EXPECT_EQ(session_for_agent(*runtime_, "corvane-desktop", "/tmp/w"), w);
  const auto rows = query<std::pair<std::string, std::optional<std::string>>>(
      "SELECT agent_id, work_dir FROM session WHERE id = '" + c + "'", [](sqlite3_stmt* st) {
        return std::pair{*turn_testing::column_text(st, 0), turn_testing::column_text(st, 1)};
      });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "corvane-desktop");
  EXPECT_FALSE(rows[0].second);
}

TEST_F(RunEntryTest, SessionForAgentWithARefusingStoreGivesUnrememberedIds) {
  // An operation that ends abnormally breaks the store for good.
  (void)run_under_store_lock(*store_, [] { throw std::runtime_error("disk gone"); });
  const std::string a = session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  const std::string b = session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  const std::string c = new_session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(c.size(), 36u);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_TRUE(runtime_->agent_sessions.with([](const auto& table) { return table.empty(); }));
}

TEST_F(RunEntryTest, SecondMessageOfABusySessionIsRefused) {
  FakeReply slow;
  slow.text("正在").stall(std::chrono::seconds(20));
  server_->enqueue(std::move(slow));
  std::expected<void, std::string> first;
  std::thread t([&] { first = run(); });
  ASSERT_TRUE(
      eventually([&] { return !sink_->of<AgentEvent::Text>().empty(); }, kPatience, kSlice));
  const auto stored_before = stored_events().size();

  auto other_sink = std::make_shared<RecordingSink>();
  auto second = run(other_sink);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusyError);
  ASSERT_EQ(other_sink->of<AgentEvent::Error>().size(), 1u);
  EXPECT_EQ(other_sink->of<AgentEvent::Error>()[0].message, kBusyError);
  EXPECT_TRUE(other_sink->of<AgentEvent::Error>()[0].recoverable);
  EXPECT_EQ(stored_events().size(), stored_before);

  // The first run goes on until it is stopped through its token.
  auto token = running_token();
  ASSERT_TRUE(token);
  token->cancel();
  t.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_EQ(sink_->types().back(), "TurnComplete");
  EXPECT_TRUE(tables_empty());

  server_->enqueue(answer("好了"));
  EXPECT_TRUE(run());
  EXPECT_TRUE(tables_empty());
}

TEST_F(RunEntryTest, ForceIdleAbandonsTheTurnByItsTier) {
  for (const Tier tier : {Tier::Quick, Tier::Task}) {
    SCOPED_TRACE(static_cast<int>(tier));
    TearDown();
    SetUp();
    log::CaptureSink logs;
    runtime_->settings.force_idle_limits = {Millis(60'000), Millis(60'000), Millis(60'000),
                                            Millis(60'000)};
    runtime_->settings.force_idle_limits[static_cast<std::size_t>(tier)] = Millis(300);
    request_.tier = tier;
    FakeReply stuck;
    stuck.text("卡住").stall(std::chrono::seconds(20));
    server_->enqueue(std::move(stuck));

    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kForceIdleError);
    const auto errors = sink_->of<AgentEvent::Error>();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, kForceIdleNotice);
    EXPECT_TRUE(errors[0].recoverable);
    EXPECT_EQ(errors[1].message, kForceIdleError);
    EXPECT_FALSE(errors[1].recoverable);
    EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] forceIdle 兜底触发：turn_loop 超 0s"));
    EXPECT_TRUE(tables_empty());
    // The report is the one "error" row; what the turn wrote before stays.
    std::vector<std::string> error_rows;
    for (const auto& e : stored_events()) {
      if (e.type == "error") error_rows.push_back(e.data);
    }
    EXPECT_THAT(error_rows, ElementsAre(R"({"message":"forceIdle: turn 超时未退出，已强制停止"})"));

    // The abandoned turn sees its token cancelled and ends on its own, but
    // nothing it sends reaches the page any more, and it writes nothing more:
    // its usage row stays as it was when it was abandoned.
    const auto seen = sink_->events().size();
    ASSERT_TRUE(abandoned_turn_ended());
    EXPECT_EQ(sink_->events().size(), seen);
    EXPECT_THAT(usage_statuses(), ElementsAre("running"));
    // On a slow machine the limit can come before the reply's first piece,
    // and then there is no text event; nothing of the turn follows the error.
    EXPECT_THAT(event_types_of(sink_->of<AgentEvent::TurnStarted>().at(0).turn_id),
                AnyOf(ElementsAre("turn_started", "text", "error"),
                      ElementsAre("turn_started", "error")));
  }
}

TEST_F(RunEntryTest, AnAbandonedTurnWritesNothingMoreWhileTheNextOneRuns) {
  struct Case {
    std::string what;
    std::function<void()> script;  // the abandoned turn's replies and what it needs
  };
  const std::vector<Case> cases = {
      {"during a delegation whose employee stalls",
       [this] {
         server_->enqueue(
             call("c1", "task", R"({"description":"查订单","subagent_type":"customer-service"})"));
         FakeReply stalled;
         stalled.stall(std::chrono::seconds(20));
         server_->enqueue(std::move(stalled));
       }},
      {"during the browser's start-up retry",
       [this] {
         ASSERT_TRUE(mcp_start_server(
             *runtime_->mcp_registry, "halvorn-browser",
             {std::string(FW_TESTING_BIN_DIR) + "/fake_mcp_server", "--name=halvorn-browser"}));
         // Retries until well after the turn was abandoned.
         runtime_->settings.browser_retry_pause = Millis(50);
         runtime_->settings.browser_retry_budget = Millis(6000);
         server_->enqueue(call("c1", "halvorn-browser_fail_first",
                               R"({"times":1000,"message":"connection refused"})"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Long enough for the tool call to be under way on a loaded machine.
    runtime_->settings.force_idle_limits = {Millis(2000), Millis(2000), Millis(2000), Millis(2000)};
    c.script();
    request_.input = "第一条";
    ASSERT_FALSE(run());
    const std::string first = sink_->of<AgentEvent::TurnStarted>().at(0).turn_id;

    // The next message starts at once, while the abandoned turn runs on; its
    // own limit leaves a loaded machine room.
    runtime_->settings.force_idle_limits = {Millis(10'000), Millis(10'000), Millis(10'000),
                                            Millis(10'000)};
    server_->enqueue(answer("第二条的回答"));
    request_.input = "第二条";
    ASSERT_TRUE(run());
    const std::string second = sink_->of<AgentEvent::TurnStarted>().back().turn_id;
    ASSERT_TRUE(abandoned_turn_ended());

    std::vector<std::pair<std::string, std::optional<std::string>>> stored;
    for (const auto& m : messages()) stored.emplace_back(m.role, m.content);
    using Row = std::pair<std::string, std::optional<std::string>>;
    EXPECT_THAT(stored, ElementsAre(Row{"user", "第一条"}, Row{"user", "第二条"},
                                    Row{"assistant", "第二条的回答"}));
    // Every event of the first turn comes before every event of the second.
    std::vector<std::string> turns;
    for (const auto& e : stored_events()) turns.push_back(e.turn_id);
    const auto first_of_second = std::find(turns.begin(), turns.end(), second);
    EXPECT_EQ(std::find(first_of_second, turns.end(), first), turns.end())
        << "an event of the abandoned turn follows the next turn's";
    EXPECT_THAT(event_types_of(first), ElementsAre("turn_started", "tool_call", "error"));
    EXPECT_THAT(event_types_of(second), ElementsAre("turn_started", "text", "turn_complete"));
    EXPECT_THAT(usage_statuses(), ElementsAre("running", "completed"));
  }
}

TEST_F(RunEntryTest, FailedTurnIsReportedAfterItsEvents) {
  server_->enqueue(FakeReply::error(400, "bad"));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(sink_->types(), ElementsAre("TurnStarted", "ModelRouted", "Error"));
  const auto err = sink_->of<AgentEvent::Error>().at(0);
  EXPECT_EQ(err.message, r.error());
  EXPECT_FALSE(err.recoverable);
  const auto events = stored_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "turn_started");
  EXPECT_EQ(events[1].type, "error");
  EXPECT_EQ(json::parse(events[1].data)["message"], r.error());
  EXPECT_EQ(events[1].turn_id, events[0].turn_id);
  EXPECT_TRUE(tables_empty());
}

TEST_F(RunEntryTest, OpenAsksOfTheSessionAreRejectedWhenTheRunEnds) {
  OneShotReceiver<std::string> mine;
  OneShotReceiver<std::string> theirs;
  // Asks raised while the turn runs: one of this session, one of another.
  sink_->set_hook([&](const AgentEvent& e) {
    if (!std::holds_alternative<AgentEvent::TurnStarted>(e.value)) return;
    auto [tx1, rx1] = make_oneshot<std::string>();
    auto [tx2, rx2] = make_oneshot<std::string>();
    mine = std::move(rx1);
    theirs = std::move(rx2);
    runtime_->pending_permissions.with([&](PendingPermissionTable& table) {
      insert_pending_permission(table, "ask-1", PendingPermission{"sess-1", std::move(tx1)});
      insert_pending_permission(table, "ask-2", PendingPermission{"sess-other", std::move(tx2)});
    });
  });
  server_->enqueue(answer("好"));
  ASSERT_TRUE(run());
  auto answered = mine.recv(deadline_in(Millis(1000)), CancelToken());
  EXPECT_EQ(answered.outcome, WaitOutcome::Ready);
  EXPECT_EQ(answered.value, "reject");
  EXPECT_EQ(theirs.recv(deadline_in(Millis(10)), CancelToken()).outcome, WaitOutcome::TimedOut);
  runtime_->pending_permissions.with([](const PendingPermissionTable& table) {
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains("ask-2"));
  });
}

TEST_F(RunEntryTest, StoppingTheRunningTurnsEndsThemAsAStopDoes) {
  // A shell call of five minutes; the shell writes its pid, then becomes the
  // sleep, marked so that the test finds it from outside the shell's sandbox.
  const auto pid_file = dir_ / "sleep.pid";
  const std::string mark = "FW_RUN_ENTRY_SLEEP=" + new_uuid_v4();
  const std::string command =
      "export " + mark + "; echo $$ > '" + pid_file.string() + "'; exec sleep 300";
  server_->enqueue(call("c1", "bash", dump_json(json{{"command", command}})));
  std::expected<void, std::string> ended;
  std::thread t([&] { ended = run(); });
  std::string pid;
  ASSERT_TRUE(eventually(
      [&] {
        pid = fs::read_file(pid_file).value_or("");
        return pid.ends_with('\n');
      },
      kPatience, kSlice));
  std::optional<int> sleeper;
  ASSERT_TRUE(eventually(
      [&] {
        sleeper = testing::host_pid(std::stoi(pid), testing::processes_with_env(mark));
        return sleeper.has_value();
      },
      kPatience, kSlice));

  EXPECT_TRUE(stop_running_turns(*runtime_, Millis(20'000)));
  t.join();
  EXPECT_TRUE(ended) << ended.error();
  EXPECT_TRUE(tables_empty());
  EXPECT_THAT(usage_statuses(), ElementsAre("cancelled"));
  const auto tool_rows = query<std::string>("SELECT status FROM tool_usage", [](sqlite3_stmt* st) {
    return *turn_testing::column_text(st, 0);
  });
  ASSERT_EQ(tool_rows.size(), 1u);
  EXPECT_NE(tool_rows[0], "running");
  EXPECT_EQ(server_->request_count(), 1u) << "nothing was asked after the stop";
  EXPECT_TRUE(testing::processes_with_env(mark).empty()) << "the command went with its call";
  // Nothing runs: at once.
  EXPECT_TRUE(stop_running_turns(*runtime_, Millis(0)));
}

TEST_F(RunEntryTest, StoppingTheRunningTurnsWaitsNoLongerThanItsBound) {
  // A tool that does not watch its token keeps its turn until the test lets it go.
  struct Deaf final : ToolExecutor {
    std::shared_future<void> go;
    ToolOutcome execute(std::string_view, std::string_view, std::optional<std::string_view>,
                        const CancelToken&) override {
      go.wait();
      return std::string("done");
    }
  };
  std::promise<void> release;
  auto deaf = std::make_shared<Deaf>();
  deaf->go = release.get_future().share();
  executor_ = deaf;
  server_->enqueue(call("c1", "slow", "{}"));
  std::expected<void, std::string> ended;
  std::thread t([&] { ended = run(); });
  ASSERT_TRUE(
      eventually([&] { return !sink_->of<AgentEvent::ToolCall>().empty(); }, kPatience, kSlice));

  EXPECT_FALSE(stop_running_turns(*runtime_, Millis(100))) << "the tool still holds its turn";
  release.set_value();
  t.join();
  EXPECT_TRUE(ended) << ended.error();
  // Once its tool let go, the turn ended as a stopped one.
  EXPECT_THAT(usage_statuses(), ElementsAre("cancelled"));
  EXPECT_EQ(server_->request_count(), 1u);
}

TEST(GatedEventSink, ForwardsUntilClosed) {
  auto inner = std::make_shared<RecordingSink>();
  GatedEventSink gate(inner, std::make_shared<RunGate>());
  gate.emit_agent_event(AgentEvent::Text{"a"});
  gate.close();
  gate.emit_agent_event(AgentEvent::Text{"b"});
  EXPECT_TRUE(gate.is_closed());
  EXPECT_THAT(inner->texts(), ElementsAre("a"));
}

}  // namespace
}  // namespace fw
