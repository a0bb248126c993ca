#include "agent_loop/run_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using turn_testing::FakeReply;
using turn_testing::RecordingSink;
using turn_testing::TurnFixture;

// Polls until pred holds or about 20 s have passed (a loaded machine).
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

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
    std::lock_guard a(runtime_->cancel_tokens.lock);
    std::lock_guard b(runtime_->running_sessions.lock);
    return runtime_->cancel_tokens.value.empty() && runtime_->running_sessions.value.empty();
  }
  std::optional<CancelToken> running_token() {
    std::lock_guard l(runtime_->cancel_tokens.lock);
    auto it = runtime_->cancel_tokens.value.find(request_.session_id);
    if (it == runtime_->cancel_tokens.value.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> usage_statuses() {
    return query<std::string>("SELECT status FROM turn_usage ORDER BY started_at, rowid",
                              [](sqlite3_stmt* st) { return *turn_testing::column_text(st, 0); });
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

TEST_F(RunEntryTest, SessionForAgentWithARefusingStoreGivesUnrememberedIds) {
  // An operation that ends abnormally breaks the store for good.
  (void)run_under_store_lock(*store_, [] { throw std::runtime_error("disk gone"); });
  const std::string a = session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  const std::string b = session_for_agent(*runtime_, "corvane-desktop", std::nullopt);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  std::lock_guard l(runtime_->agent_sessions.lock);
  EXPECT_TRUE(runtime_->agent_sessions.value.empty());
}

TEST_F(RunEntryTest, SecondMessageOfABusySessionIsRefused) {
  FakeReply slow;
  slow.text("正在").stall(std::chrono::seconds(20));
  server_->enqueue(std::move(slow));
  std::expected<void, std::string> first;
  std::thread t([&] { first = run(); });
  ASSERT_TRUE(eventually([&] { return !sink_->of<AgentEvent::Text>().empty(); }));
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
    // The abandoned turn may still write its own rows around the report.
    std::vector<std::string> error_rows;
    for (const auto& e : stored_events()) {
      if (e.type == "error") error_rows.push_back(e.data);
    }
    EXPECT_THAT(error_rows, ElementsAre(R"({"message":"forceIdle: turn 超时未退出，已强制停止"})"));

    // The abandoned turn sees its token cancelled and ends on its own, but
    // nothing it sends reaches the page any more.
    const auto seen = sink_->events().size();
    ASSERT_TRUE(eventually([&] {
      auto s = usage_statuses();
      return !s.empty() && s.back() != "running";
    }));
    EXPECT_EQ(usage_statuses().back(), "cancelled");
    EXPECT_EQ(sink_->events().size(), seen);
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
    std::lock_guard l(runtime_->pending_permissions.lock);
    insert_pending_permission(runtime_->pending_permissions.value, "ask-1",
                              PendingPermission{"sess-1", std::move(tx1)});
    insert_pending_permission(runtime_->pending_permissions.value, "ask-2",
                              PendingPermission{"sess-other", std::move(tx2)});
  });
  server_->enqueue(answer("好"));
  ASSERT_TRUE(run());
  auto answered = mine.recv(deadline_in(Millis(1000)), CancelToken());
  EXPECT_EQ(answered.outcome, WaitOutcome::Ready);
  EXPECT_EQ(answered.value, "reject");
  EXPECT_EQ(theirs.recv(deadline_in(Millis(10)), CancelToken()).outcome, WaitOutcome::TimedOut);
  std::lock_guard l(runtime_->pending_permissions.lock);
  ASSERT_EQ(runtime_->pending_permissions.value.size(), 1u);
  EXPECT_TRUE(runtime_->pending_permissions.value.contains("ask-2"));
}

TEST(GatedEventSink, ForwardsUntilClosed) {
  auto inner = std::make_shared<RecordingSink>();
  GatedEventSink gate(inner);
  (void)gate.emit_agent_event(AgentEvent::Text{"a"});
  gate.close();
  (void)gate.emit_agent_event(AgentEvent::Text{"b"});
  EXPECT_TRUE(gate.is_closed());
  EXPECT_THAT(inner->texts(), ElementsAre("a"));
}

}  // namespace
}  // namespace fw
