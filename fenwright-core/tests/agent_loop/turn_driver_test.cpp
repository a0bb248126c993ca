/*
 * Runs whole turns of the driver against a fake model server and a real SQLite store, then checks
 * each from several sides: the events sent, the request bodies, the stored messages and the usage
 * row. A test shapes request_, queues replies and then calls run_turn; each model request takes
 * the next reply, so the queue is the script of the turn. The request, the sink and the store
 * carry over between run_turn calls in one test, so later checks see earlier turns too. Table
 * tests call TearDown and SetUp before each case to start afresh. The TurnLimits tests at the end
 * call the limit helpers directly, with no server or store.
 */
#include "agent_loop/turn_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "agent_loop/loop_helpers.h"
#include "agent_loop/text_checks.h"
#include "agent_loop/turn_limits.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "routing/routing.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using turn_testing::FakeReply;
using turn_testing::TurnFixture;

// Reasoning of n characters that does not look like a loop to the reply guards.
std::string thinking(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) {
    // The step 7919 is prime and shares no factor with 0x5000, so no character repeats within
    // 20480 of them: i = 0, 1, 2, 3 give U+4E00, U+6CEF, U+8BDE, U+5ACD. Each one takes three
    // bytes in UTF-8, so a limit that counted bytes instead of characters would show up at the
    // 1499/1500 boundary.
    utf8::append_char(out, static_cast<char32_t>(0x4E00 + (i * 7919) % 0x5000));
  }
  return out;
}

// A reply with reasoning but neither text nor a tool call. From 1500 characters on, the driver
// answers it with a nudge and takes another step, which makes it the simplest way to script a turn
// of several steps. The prompt tokens matter where a test needs the step to have a cost.
FakeReply only_thinking(std::size_t chars, std::uint64_t prompt_tokens = 10) {
  FakeReply r;
  r.reasoning(thinking(chars)).finish("stop").usage(prompt_tokens, 0, 0).done();
  return r;
}

// Adds to the fixture a way to reopen its store with a short lock wait, for the tests in which
// every write is meant to fail.
class TurnDriverTest : public TurnFixture {
 protected:
  // The store, opened again so that a write meeting another writer fails
  // after `busy` instead of five seconds.
  void use_store_waiting(std::chrono::milliseconds busy) {
    // The runtime was built on the old store, so both handles are let go before the same file is
    // opened again. The session row that SetUp made is in that file and stays.
    runtime_.reset();
    store_.reset();
    auto s = open_event_store(dir_ / "agent.db", EventStoreSettings{busy});
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
    runtime_ = new_agent_runtime(store_, short_settings());
    // A new runtime knows nothing of the fake server, so the address that SetUp had set must be
    // set again.
    runtime_->llm.base_url = server_->base_url();
  }
};

// Another connection holding the database's write lock, as a second
// process would: reads go on (WAL), every write of the store fails.
class WriteLock {
 public:
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take it at the first write,
  // which never comes here. The lock needs a connection of its own, because SQLite's write lock
  // keeps out other connections, not the one that holds it.
  explicit WriteLock(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Ends the transaction, which wrote nothing, and so frees the lock. Tests use the object's scope
  // to set exactly how long the store is blocked.
  ~WriteLock() {
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  // A copy would roll back and close the same connection a second time.
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// Makes the Error events readable in a failure message, since a wrong count alone would not tell
// which errors came.
std::vector<std::string> error_texts(const turn_testing::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.of<AgentEvent::Error>()) {
    out.push_back(e.message + (e.recoverable ? " (recoverable)" : ""));
  }
  return out;
}

TEST_F(TurnDriverTest, PlainTurnSendsEventsAndStoresRowsInOrder) {
  server_->enqueue(answer("答案在这里。", "先想一想"));
  ASSERT_TRUE(run_turn());

  // BudgetProgress comes from the streamer's own accounting.
  EXPECT_THAT(sink_->types(), ElementsAre("TurnStarted", "ModelRouted", "Reasoning", "Text",
                                          "BudgetProgress", "TurnComplete"));
  // at(0) throws when the event is missing, which GoogleTest reports as a failure of this test;
  // indexing an empty vector would be undefined.
  const auto started = sink_->of<AgentEvent::TurnStarted>().at(0);
  EXPECT_EQ(started.session_id, "sess-1");
  EXPECT_EQ(started.turn_id, "turn-1");
  EXPECT_EQ(started.input, "你好");
  // A forced model: no routing, provider "deepseek", effort high, 0.7.
  const auto routed = sink_->of<AgentEvent::ModelRouted>().at(0);
  EXPECT_EQ(routed.provider, "deepseek");
  EXPECT_EQ(routed.model, "deepseek-v4-pro");
  EXPECT_EQ(routed.reason, "强制模型(force_model) → deepseek-v4-pro");
  const json body = request_body(0);
  EXPECT_EQ(body["model"], "deepseek-v4-pro");
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_FALSE(body.contains("tools"));  // an empty tool list is left out
  EXPECT_EQ(server_->requests().at(0).authorization, "Bearer sk-test");

  const auto done = sink_->of<AgentEvent::TurnComplete>().at(0);
  EXPECT_EQ(done.tokens.input, 10u);
  EXPECT_EQ(done.tokens.output, 5u);
  EXPECT_EQ(done.tokens.total, 15u);
  EXPECT_FALSE(done.credits_charged);  // 0 is sent as absent

  // Six events reached the sink but four rows are stored: the routing and the budget progress are
  // sent live and leave no event row.
  const auto events = stored_events();
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_THAT(types, ElementsAre("turn_started", "reasoning", "text", "turn_complete"));
  EXPECT_EQ(events.front().data, R"({"input":"你好"})");
  const json complete = json::parse(events.back().data);
  EXPECT_EQ(complete["credits_charged"], 0.0);  // present in the row even when 0
  EXPECT_TRUE(complete["credits_balance"].is_null());
  EXPECT_EQ(complete["tokens"].dump(), R"({"input":10,"output":5,"reasoning":0,"total":15})");
  // "cost" sorts before "credits_balance" and "credits_charged" because 'o' comes before 'r', so
  // it must open the object.
  EXPECT_EQ(events.back().data.find(R"({"cost":)"), 0u);  // keys in byte order

  const auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].content, "你好");
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "答案在这里。");
  EXPECT_EQ(stored[1].reasoning, "先想一想");

  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "completed");
  EXPECT_EQ(usage->cancelled, 0);
  EXPECT_EQ(usage->model_requests, 1);
  EXPECT_TRUE(usage->completed_at);
}

TEST_F(TurnDriverTest, TokenTotalSaturatesInTheEventAndTheRow) {
  // With the largest count as input, adding the 7 output tokens in plain 64-bit arithmetic would
  // wrap round to 6. The total must stay at the maximum instead, while input and output are still
  // reported as they came.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  FakeReply r;
  r.text("好").finish("stop").usage(kMax, 7, 0).done();
  server_->enqueue(r);
  ASSERT_TRUE(run_turn());
  const auto done = sink_->of<AgentEvent::TurnComplete>().at(0);
  EXPECT_EQ(done.tokens.input, kMax);
  EXPECT_EQ(done.tokens.output, 7u);
  EXPECT_EQ(done.tokens.total, kMax);
  const json complete = json::parse(stored_events().back().data);
  // Read as an unsigned 64-bit integer on purpose: a double cannot hold this value exactly, so a
  // row written through one would not compare equal.
  EXPECT_EQ(complete["tokens"]["total"].get<std::uint64_t>(), kMax);
}

TEST_F(TurnDriverTest, RoutedTurnUsesTheRoutersDecision) {
  // Without a forced model the driver has to ask the router.
  request_.model.reset();
  // The wall clock is frozen over both calls, the one below and the one inside the turn, so a
  // decision that depends on the time of day cannot differ between them.
  const clock::ScopedWallClock noon([] { return std::int64_t{1'700'000'000'000}; });
  const auto expected = route_turn(request_.input, request_.tier, false);
  ASSERT_TRUE(expected);
  server_->enqueue(answer("好的"));
  ASSERT_TRUE(run_turn());
  const auto routed = sink_->of<AgentEvent::ModelRouted>().at(0);
  EXPECT_EQ(routed.model, expected->model.id);
  EXPECT_EQ(routed.provider, provider_name(expected->model.provider));
  EXPECT_EQ(routed.reason, expected->reason);
  const json body = request_body(0);
  EXPECT_EQ(body["model"], expected->model.id);
  EXPECT_EQ(body["reasoning_effort"], expected->effort);
}

TEST_F(TurnDriverTest, RouterFailureEndsTheTurnWithItsTextAndAnErrorUsageRow) {
  // An image with no model able to take it makes the routing itself fail. The turn's start and the
  // user's message are recorded before routing, so both remain, but there is no ModelRouted, no
  // TurnComplete and no request to the server.
  request_.model.reset();
  runtime_->settings.model_availability.mimo = false;  // no model for images
  request_.attachments = std::vector<Attachment>{{"aGk=", "image/png"}};
  auto r = run_turn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMultimodalUnavailable);
  EXPECT_THAT(sink_->types(), ElementsAre("TurnStarted"));
  EXPECT_THAT(roles(), ElementsAre("user"));
  EXPECT_THAT(stored_event_types(), ElementsAre("turn_started"));
  EXPECT_EQ(server_->request_count(), 0u);
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "error");
  // The error type tells the phase that failed: "route" here, "stream" once a request has been
  // sent.
  EXPECT_EQ(usage->error_type, "route");
}

TEST_F(TurnDriverTest, StreamFailureReturnsItsErrorWithoutTurnComplete) {
  // A 400 is not tried again, in contrast to the 503 replies of the next test, so a single queued
  // reply is enough. The failed request still counts in the usage row.
  server_->enqueue(FakeReply::error(400, R"({"error":"bad request"})"));
  auto r = run_turn();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("400"));
  EXPECT_THAT(sink_->types(), ElementsAre("TurnStarted", "ModelRouted"));
  EXPECT_THAT(stored_event_types(), ElementsAre("turn_started"));
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "error");
  EXPECT_EQ(usage->error_type, "stream");
  EXPECT_EQ(usage->model_requests, 1);
}

TEST_F(TurnDriverTest, ForcedModelsLastRetryStaysOnATurnsOwnEndpoint) {
  struct Case {
    const char* what;
    bool own_endpoint;
    std::string last_model;
  };
  // A server of the user's own has only the model they chose; the hosted
  // service falls back to its cheap model.
  const Case cases[] = {{"custom provider", true, "qwen3:8b"},
                        {"hosted", false, std::string(kForcedModelFallback)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // GoogleTest has already called SetUp before the body and calls TearDown after it, so each
    // case first tears down the state it finds. The first case discards the initial fixture, and
    // the last one is cleaned up by the framework.
    TearDown();
    SetUp();
    request_.model = "qwen3:8b";
    if (c.own_endpoint) {
      request_.base_url = server_->base_url();
      // The runtime's address leads away from the fake server, so counting four requests there
      // shows that every attempt, retries included, used the address in the request.
      runtime_->llm.base_url = "http://127.0.0.1:9/v1";  // never asked
    }
    // One first attempt and three retries. The first three requests keep the chosen model in both
    // cases, and the fourth is the one where a hosted turn may change to the fallback.
    for (int i = 0; i < 4; ++i) server_->enqueue(FakeReply::error(503, "busy"));
    ASSERT_FALSE(run_turn());
    ASSERT_EQ(server_->request_count(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request_body(i)["model"], "qwen3:8b") << i;
    EXPECT_EQ(request_body(3)["model"], c.last_model);
    // The routing is announced before any attempt fails, so the event names the chosen model even
    // when the last retry used another.
    EXPECT_EQ(sink_->of<AgentEvent::ModelRouted>().at(0).model, "qwen3:8b");
  }
}

TEST_F(TurnDriverTest, PlanFirstSwitchAndPlanStatesAcrossTurns) {
  log::CaptureSink logs;
  request_.input = "帮我把整个后端重构一遍";
  // Checks the premise first: if this input stopped counting as a large task, the test would fail
  // here and not at the missing switch further down.
  ASSERT_TRUE(is_large_task(request_.input));
  server_->enqueue(answer("方案如下"));
  ASSERT_TRUE(run_turn());
  EXPECT_THAT(sink_->types(), ElementsAre("TurnStarted", "ModelRouted", "Text", "Text",
                                          "BudgetProgress", "TurnComplete"));
  // Of the two Text events the first is the driver's notice and the second the model's answer. The
  // fixture's mode is "auto", so plan mode was entered by the switch alone.
  EXPECT_EQ(sink_->texts().at(0), kPlanFirstNotice);
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "自动切「先出方案」"));
  // A copy of the session's plan state, taken under its table's lock.
  auto plan_state = [&] {
    return runtime_->plan_states.with(
        [](PlanStateTable& t) { return plan_state_entry(t, "sess-1"); });
  };
  EXPECT_EQ(plan_state().phase, PlanPhase::Planning);
  // The prompt of a switched turn is built for plan mode.
  const std::string system_prompt = request_body(0)["messages"][0]["content"];
  EXPECT_THAT(system_prompt, HasSubstr("【权限模式·先出方案】"));

  // A plan-mode turn whose message approves arms the approval at once.
  request_.mode = "plan";
  request_.input = "批准，开始执行";
  server_->enqueue(answer("好的"));
  // The turn has its own id, but session and runtime stay the same, and the plan state lives in
  // the runtime under the session's id. That is how this turn finds the phase the first one left.
  ASSERT_TRUE(run_turn(CancelToken(), "turn-2"));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "plan 批准已武装"));
  {
    const PlanState st = plan_state();
    // Approving does not change the phase by itself: the session is still Planning, with the
    // approval noted beside it.
    EXPECT_EQ(st.phase, PlanPhase::Planning);
    EXPECT_TRUE(st.approval_armed);
  }

  // The next turn that is not in plan mode leaves plan mode.
  request_.mode = "ask";
  request_.input = "谢谢";
  server_->enqueue(answer("不客气"));
  ASSERT_TRUE(run_turn(CancelToken(), "turn-3"));
  EXPECT_EQ(plan_state().phase, PlanPhase::None);
}

TEST_F(TurnDriverTest, CancellationBeforeAStepEndsTheTurnAsCancelled) {
  CancelToken cancel;
  cancel.cancel();
  // A stop by the user is a normal ending, not an error: run_turn succeeds and the turn still gets
  // its TurnComplete. Routing has already happened when the token is looked at, so ModelRouted is
  // there as well.
  ASSERT_TRUE(run_turn(cancel));
  EXPECT_THAT(sink_->types(), ElementsAre("TurnStarted", "ModelRouted", "Error", "TurnComplete"));
  const auto err = sink_->of<AgentEvent::Error>().at(0);
  EXPECT_EQ(err.message, "用户已停止");
  EXPECT_TRUE(err.recoverable);
  EXPECT_EQ(server_->request_count(), 0u);
  // The Error event for the stop goes to the sink and leaves no event row.
  EXPECT_THAT(stored_event_types(), ElementsAre("turn_started", "turn_complete"));
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "cancelled");
  EXPECT_EQ(usage->cancelled, 1);
}

TEST_F(TurnDriverTest, CancellationDuringAStreamEndsAsAStopNotAFailure) {
  CancelToken cancel;
  FakeReply r;
  // The stall outlasts the fixture's ten-second limit between chunks. If the driver missed the
  // cancellation, that limit would end the stream first and the turn would not look like a stop.
  r.text("半句").stall(std::chrono::seconds(20));
  server_->enqueue(std::move(r));
  // The hook holds a copy of the token, and cancelling the copy reaches the turn because copies
  // share their state. It runs after the Text event is recorded, so Text comes before Error in the
  // list.
  sink_->set_hook([cancel](const AgentEvent& e) {
    if (std::holds_alternative<AgentEvent::Text>(e.value)) cancel.cancel();
  });
  ASSERT_TRUE(run_turn(cancel));
  EXPECT_THAT(sink_->types(),
              ElementsAre("TurnStarted", "ModelRouted", "Text", "Error", "TurnComplete"));
  EXPECT_EQ(sink_->of<AgentEvent::Error>().at(0).message, "用户已停止");
  EXPECT_TRUE(sink_->of<AgentEvent::Error>().at(0).recoverable);
  // The interrupted reply is not stored as an answer.
  EXPECT_THAT(roles(), ElementsAre("user"));
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "cancelled");
  EXPECT_FALSE(usage->error_type);
}

TEST_F(TurnDriverTest, ThinkingNudgeStartsAtFifteenHundredCharacters) {
  struct Case {
    std::size_t chars;
    bool nudged;
  };
  // At 1499 characters the reply counts as an empty final answer and the second queued reply is
  // never asked for. One character more brings a nudge and a second request.
  for (const Case c : {Case{1499, false}, Case{1500, true}}) {
    SCOPED_TRACE(c.chars);
    TearDown();
    SetUp();
    server_->enqueue(only_thinking(c.chars));
    server_->enqueue(answer("结论"));
    ASSERT_TRUE(run_turn());
    if (!c.nudged) {
      // An empty answer: no final assistant message, one request.
      EXPECT_THAT(roles(), ElementsAre("user"));
      EXPECT_EQ(server_->request_count(), 1u);
      continue;
    }
    EXPECT_EQ(server_->request_count(), 2u);
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[1].role, "assistant");
    // The thinking is stored as the message's content and its reasoning is left empty, so that the
    // next request can send it back to the model as an ordinary assistant turn.
    EXPECT_EQ(stored[1].content, thinking(c.chars));
    EXPECT_FALSE(stored[1].reasoning);
    EXPECT_EQ(stored[2].role, "user");
    EXPECT_EQ(stored[2].content, kNudgeHint);
    EXPECT_EQ(stored[3].content, "结论");
    EXPECT_THAT(sink_->texts(), ::testing::Contains(std::string(kNudgeNotice)));
    // The next request carries the thinking and the hint as turns.
    const json msgs = request_body(1)["messages"];
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
    EXPECT_EQ(msgs[msgs.size() - 2]["content"], thinking(c.chars));
    // A substring match, because the text sent to the model may hold more than the stored hint.
    EXPECT_THAT(msgs[msgs.size() - 1]["content"].get<std::string>(), HasSubstr(kNudgeHint));
  }
}

TEST_F(TurnDriverTest, StepMaximumEndsSilentlyAfterTheFiftiethStep) {
  // One reply more than the limit of 50, so that a driver taking a 51st step would be answered and
  // show up as a wrong count, not as a server without a reply.
  for (int i = 0; i < 51; ++i) server_->enqueue(only_thinking(1500));
  ASSERT_TRUE(run_turn());
  EXPECT_EQ(server_->request_count(), 50u);
  const auto texts = sink_->texts();
  // The last step sends its nudge as well, although no step follows it. No notice tells of the
  // maximum, and the turn counts as completed.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(kNudgeNotice)), 50);
  EXPECT_EQ(sink_->types().back(), "TurnComplete");
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "completed");
  EXPECT_EQ(usage->model_requests, 50);
}

// The clock moves only between steps (in the nudge notice), never while a
// reply streams, so no stream deadline sees the jump.
TEST_F(TurnDriverTest, RunTimeLimitPassesAtExactlyTheLimitAndStopsJustAfter) {
  struct Case {
    std::chrono::milliseconds elapsed;
    bool stopped;
  };
  // Standing exactly at the limit still passes. The second value also cuts down to 600 whole
  // seconds, so a comparison made in seconds would wrongly let it through.
  for (const Case c : {Case{std::chrono::milliseconds(600'000), false},
                       Case{std::chrono::milliseconds(600'500), true}}) {
    SCOPED_TRACE(c.elapsed.count());
    TearDown();
    SetUp();
    request_.tier = Tier::Quick;
    // A clock that stands still unless the test moves it.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto base = std::chrono::steady_clock::now();
    const clock::ScopedMonoClock fake(
        [offset, base] { return base + std::chrono::milliseconds(offset->load()); });
    sink_->set_hook([offset, c](const AgentEvent& e) {
      const auto* t = std::get_if<AgentEvent::Text>(&e.value);
      // The nudge notice comes after the first reply has ended and before the second step begins,
      // so the jump is seen by the check ahead of the second request.
      if (t && t->content == kNudgeNotice) offset->store(c.elapsed.count());
    });
    // A new capture for each case, so the log line is looked for in this turn alone.
    log::CaptureSink logs;
    server_->enqueue(only_thinking(1500));
    server_->enqueue(answer("完成"));
    ASSERT_TRUE(run_turn());
    const auto texts = sink_->texts();
    const bool noticed =
        std::find(texts.begin(), texts.end(), std::string(kRunTimeNotice)) != texts.end();
    EXPECT_EQ(noticed, c.stopped);
    EXPECT_EQ(server_->request_count(), c.stopped ? 1u : 2u);
    EXPECT_EQ(logs.contains(log::kAgentLoop, "turn_loop 总超时：600s（depth=0，迭代上限 50 轮"),
              c.stopped);
    EXPECT_EQ(turn_usage()->status, "completed");
  }
}

TEST_F(TurnDriverTest, BudgetCapStopsBeforeTheNextRequest) {
  struct Case {
    double cap;
    std::uint64_t first_step_prompt_tokens;  // tier 0: 250000 tokens cost ¥0.50
    std::size_t requests;
    std::string notice;  // empty: no stop
  };
  // The estimate is compared with the cap before each request, and reaching the cap is enough to
  // stop. A cap of 0 is reached with nothing spent, so no request goes out. With 0.50 the first
  // step runs and its ¥0.50 blocks the second; with 0.51 the same cost stays below the cap and the
  // turn finishes.
  const std::vector<Case> cases = {
      {0.0, 10, 0,
       "\n\n💰 本次任务预估花费已达 ¥0.00（预算上限 "
       "¥0.00），已自动停止。如需继续，可提高预算后重试。\n"},
      {0.5, 250'000, 1,
       "\n\n💰 本次任务预估花费已达 ¥0.50（预算上限 "
       "¥0.50），已自动停止。如需继续，可提高预算后重试。\n"},
      {0.51, 250'000, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    TearDown();
    SetUp();
    request_.tier = Tier::Quick;
    request_.budget_cap = c.cap;
    server_->enqueue(only_thinking(1500, c.first_step_prompt_tokens));
    server_->enqueue(answer("完成"));
    ASSERT_TRUE(run_turn());
    EXPECT_EQ(server_->request_count(), c.requests);
    const auto texts = sink_->texts();
    const bool found = std::find(texts.begin(), texts.end(), c.notice) != texts.end();
    EXPECT_EQ(found, !c.notice.empty());
    // A stop by budget still ends the turn regularly, with exactly one TurnComplete.
    const auto done = sink_->of<AgentEvent::TurnComplete>();
    ASSERT_EQ(done.size(), 1u);
    if (c.requests == 0) {
      EXPECT_EQ(done[0].tokens.total, 0u);
    }
  }
}

TEST_F(TurnDriverTest, ToolStepStoresTheAssistantMessageAfterTheToolsThenOneToolMessage) {
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // tool reads it.
  std::ofstream(dir_ / "work" / "a.txt") << "文件里的内容";
  request_.work_dir = (dir_ / "work").string();
  server_->enqueue(call("call_1", "read", R"({"path":"a.txt"})"));
  server_->enqueue(answer("读完了"));
  // When the tool's result is announced, the step's assistant message is not stored yet.
  std::vector<std::string> roles_at_result;
  // The hook runs in the middle of the turn, so roles() shows what the store holds at that moment.
  // Seeing just the user's message proves that the assistant message is written after the tools
  // have run.
  sink_->set_hook([&](const AgentEvent& e) {
    if (std::holds_alternative<AgentEvent::ToolResult>(e.value)) roles_at_result = roles();
  });
  ASSERT_TRUE(run_turn());
  EXPECT_THAT(roles_at_result, ElementsAre("user"));

  const auto stored = messages();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_FALSE(stored[1].content);  // the reply had no text
  EXPECT_EQ(stored[1].tool_calls,
            tool_calls_json_text({CollectedToolCall{"call_1", "read", R"({"path":"a.txt"})"}}));
  EXPECT_EQ(stored[2].role, "tool");
  EXPECT_EQ(stored[2].tool_call_id, "call_1");
  EXPECT_THAT(stored[2].content.value_or(""), HasSubstr("文件里的内容"));
  EXPECT_EQ(stored[3].content, "读完了");

  const auto types = stored_event_types();
  // A fatal check, because the lines below index into the list.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[1], "tool_call");
  EXPECT_EQ(types[2], "tool_result");
  EXPECT_EQ(types.back(), "turn_complete");
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->model_requests, 2);
  EXPECT_EQ(usage->tool_calls, 1);
  EXPECT_EQ(usage->tool_errors, 0);
  // The second request carries the call and its result.
  const json msgs = request_body(1)["messages"];
  EXPECT_EQ(msgs[msgs.size() - 1]["role"], "tool");
  EXPECT_EQ(msgs[msgs.size() - 1]["tool_call_id"], "call_1");
}

// A store that refuses every write (here another writer holds its lock)
// still gets the turn's messages to the model: the request ends with the
// user's message, not with the previous answer, and the next step carries
// the tool call and its result. The user hears once, at the first failed
// write, that the conversation is not being saved; the turn goes on.
TEST_F(TurnDriverTest, WithAStoreThatCannotWriteTheTurnsOwnMessagesStillReachTheModel) {
  // Each write blocked by the lock waits this long before it fails; with the default five seconds,
  // a turn with many writes would take very long.
  use_store_waiting(std::chrono::milliseconds(20));
  // The earlier exchange is stored while the store can still write, so it is the history that the
  // blocked turn must add to and not replace.
  for (auto [role, content] : {std::pair{"user", "上一个问题"}, {"assistant", "上一个回答"}}) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(append_message(
        *store_, NewMessage{.id = id, .session_id = "sess-1", .role = role, .content = content}));
  }
  std::ofstream(dir_ / "work" / "a.txt") << "文件里的内容";
  request_.work_dir = (dir_ / "work").string();
  server_->enqueue(call("call_1", "read", R"({"path":"a.txt"})"));
  server_->enqueue(answer("读完了"));
  {
    // The lock covers the run alone and is gone before the last turn of the test, which needs a
    // store that writes.
    WriteLock other(dir_ / "agent.db");
    auto ended = run_turn();
    ASSERT_TRUE(ended) << ended.error();
  }

  const json first = request_body(0)["messages"];
  // System message, the two stored messages and the new input. The second request adds the tool
  // call and its result, which makes six.
  ASSERT_EQ(first.size(), 4u) << first.dump();
  EXPECT_EQ(first[2]["content"], "上一个回答");
  EXPECT_EQ(first[3]["role"], "user");
  // Matches the end only, because the driver may put text of its own before the user's words.
  EXPECT_THAT(first[3]["content"].get<std::string>(), ::testing::EndsWith("你好"));
  const json second = request_body(1)["messages"];
  ASSERT_EQ(second.size(), 6u) << second.dump();
  EXPECT_EQ(second[4]["role"], "assistant");
  EXPECT_EQ(second[4]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second[5]["role"], "tool");
  EXPECT_EQ(second[5]["tool_call_id"], "call_1");
  EXPECT_THAT(second[5]["content"].get<std::string>(), HasSubstr("文件里的内容"));

  // One notice for the many failed writes, with the store's own text, and
  // the turn ran to its end.
  const auto errors = sink_->of<AgentEvent::Error>();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(error_texts(*sink_));
  EXPECT_TRUE(errors[0].recoverable);
  const std::string_view notice = kStoreWriteFailedNotice;
  // The notice is a template. Only the part before its "{}" is fixed; the store's error text goes
  // into the placeholder and is checked on its own below.
  EXPECT_THAT(errors[0].message,
              ::testing::StartsWith(std::string(notice.substr(0, notice.find("{}")))));
  EXPECT_THAT(errors[0].message, HasSubstr("database is locked"));
  EXPECT_EQ(sink_->types().back(), "TurnComplete");
  EXPECT_THAT(sink_->texts(), ::testing::Contains("读完了"));
  EXPECT_EQ(messages().size(), 2u) << "nothing of the turn was stored";

  // The next turn, on a store that writes again, says nothing of it.
  server_->enqueue(answer("好的"));
  ASSERT_TRUE(run_turn(CancelToken(), "turn-2"));
  // The sink keeps the events of both turns, so a count still at one means that the second turn
  // added none.
  EXPECT_EQ(sink_->of<AgentEvent::Error>().size(), 1u);
  // The two earlier messages and the two of this turn. What the blocked turn failed to write is
  // not stored later.
  EXPECT_EQ(messages().size(), 4u);
}

// Once per turn: a second turn on a store that still cannot write is told
// again; a new chat's request holds the system message and the user's.
TEST_F(TurnDriverTest, EveryTurnOnAStoreThatCannotWriteSaysSoOnce) {
  use_store_waiting(std::chrono::milliseconds(20));
  // Held to the end of the test, so both turns meet the lock. It is released when the body ends,
  // before TearDown closes the store.
  WriteLock other(dir_ / "agent.db");
  request_.session_id = "sess-new";
  server_->enqueue(answer("一"));
  server_->enqueue(answer("二"));
  ASSERT_TRUE(run_turn());
  const json first = request_body(0)["messages"];
  ASSERT_EQ(first.size(), 2u) << first.dump();
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_THAT(first[1]["content"].get<std::string>(), ::testing::EndsWith("你好"));
  ASSERT_TRUE(run_turn(CancelToken(), "turn-2"));
  const auto errors = sink_->of<AgentEvent::Error>();
  // One per turn: the sink holds the events of both, and the first turn's notice does not silence
  // the second's.
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(error_texts(*sink_));
  EXPECT_EQ(sink_->of<AgentEvent::TurnComplete>().size(), 2u);
}

// A conversation begun while the store could not write has no session row;
// the first turn that starts once the store writes again makes it, under
// the same id, so the conversation is listed from then on.
TEST_F(TurnDriverTest, ASessionWithoutARowGetsItWhenATurnStarts) {
  use_store_waiting(std::chrono::milliseconds(20));
  request_.session_id = "sess-new";
  request_.work_dir = (dir_ / "work").string();
  auto listed = [&] {
    std::vector<std::string> ids;
    auto sessions = list_active_sessions(*store_);
    EXPECT_TRUE(sessions) << sessions.error();
    for (const auto& s : sessions.value_or(std::vector<SessionSummary>{})) ids.push_back(s.id);
    return ids;
  };
  server_->enqueue(answer("一"));
  {
    WriteLock other(dir_ / "agent.db");
    ASSERT_TRUE(run_turn());
  }
  // The blocked turn ran to its end without a session row; "sess-1" is the one SetUp made.
  EXPECT_THAT(listed(), ElementsAre("sess-1"));

  server_->enqueue(answer("二"));
  ASSERT_TRUE(run_turn(CancelToken(), "turn-2"));
  EXPECT_THAT(listed(), ::testing::UnorderedElementsAre("sess-1", "sess-new"));
  auto session_row = [&] {
    // The parent is read through COALESCE because the reader below dereferences every column, and
    // a NULL there would be an empty optional. The other columns must not be NULL for the same
    // reason.
    return query<std::vector<std::string>>(
        "SELECT agent_id, COALESCE(parent_id, '-'), work_dir, status, created_at FROM session "
        "WHERE id = 'sess-new'",
        [](sqlite3_stmt* st) {
          std::vector<std::string> cols;
          for (int i = 0; i < 5; ++i) cols.push_back(*turn_testing::column_text(st, i));
          return cols;
        });
  };
  const auto row = session_row();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_THAT(row[0], ElementsAre("corvane-desktop", "-", (dir_ / "work").string(), "active",
                                  ::testing::_));
  // Only the second turn's messages are there. The row is made up for later, but the messages of
  // the blocked turn are not.
  EXPECT_THAT(roles("sess-new"), ElementsAre("user", "assistant"));

  // A session that has its row keeps it as it is.
  server_->enqueue(answer("三"));
  ASSERT_TRUE(run_turn(CancelToken(), "turn-3"));
  // The comparison covers created_at and work_dir too, so replacing the row with a newly stamped
  // one would show.
  EXPECT_EQ(session_row(), row);
}

TEST_F(TurnDriverTest, ThirdIdenticalToolStepIsBlockedAndCountsAsAnError) {
  log::CaptureSink logs;
  std::ofstream(dir_ / "work" / "a.txt") << "x";
  request_.work_dir = (dir_ / "work").string();
  // The same call, spelled three ways.
  server_->enqueue(call("c1", "read", R"({"path":"a.txt","limit":5})"));
  server_->enqueue(call("c2", "read", R"({ "limit": 5, "path": "a.txt" })"));
  server_->enqueue(call("c3", "read", "{\"path\":\"a.txt\",\n\"limit\":5}"));
  server_->enqueue(answer("换个办法"));
  ASSERT_TRUE(run_turn());

  const auto stored = messages();
  ASSERT_EQ(stored.size(), 8u);  // user, 3 × (assistant, tool), final
  // Index 0 is the user and each step takes two places, so 6 is the tool message of the third
  // step. The blocked call gets an answer as well, because the model expects a result for every
  // call it made.
  EXPECT_EQ(stored[6].role, "tool");
  EXPECT_EQ(stored[6].tool_call_id, "c3");
  // The expected text is built with empty arguments, which matches because the message does not
  // depend on them.
  EXPECT_EQ(stored[6].content,
            blocked_call_messages({CollectedToolCall{"c3", "read", ""}}, 3).at(0));
  EXPECT_EQ(sink_->of<AgentEvent::ToolCall>().size(), 2u);  // none for the blocked step
  EXPECT_THAT(sink_->texts(), ::testing::Contains(std::string(kRepeatNotice)));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, R"(工具 ["read"] 连续 3 轮完全相同调用)"));
  const auto usage = turn_usage();
  ASSERT_TRUE(usage);
  // The blocked call counts among the calls and also as the one error, although it never ran.
  EXPECT_EQ(usage->tool_calls, 3);
  EXPECT_EQ(usage->tool_errors, 1);
}

TEST(TurnLimits, RepeatCountFollowsIdenticalStepsOnly) {
  const CollectedToolCall a{"1", "read", R"({"path":"a"})"};
  // Differs from a in its id and its spacing, so counting the two as equal shows that neither
  // matters.
  const CollectedToolCall a_spaced{"9", "read", R"({ "path" : "a" })"};
  const CollectedToolCall b{"2", "bash", R"({"command":"ls"})"};
  struct Case {
    std::string name;
    std::vector<std::vector<CollectedToolCall>> steps;
    std::vector<std::uint32_t> counts;
  };
  // The count is the length of the current run of equal steps. With a, a, b, a it goes 1, 2, 1, 1:
  // the last a starts over because b came between. A step is compared as a whole list in order,
  // and a step with no calls gives 0 and also breaks the run.
  const std::vector<Case> cases = {
      {"same call three times", {{a}, {a_spaced}, {a}}, {1, 2, 3}},
      {"blocking does not reset", {{a}, {a}, {a}, {a}}, {1, 2, 3, 4}},
      {"a different call restarts", {{a}, {a}, {b}, {a}}, {1, 2, 1, 1}},
      {"order matters", {{a, b}, {b, a}}, {1, 1}},
      {"an empty list counts zero", {{a}, {}, {a}}, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each case, since it remembers the previous step and its count.
    RepeatGuard guard;
    std::vector<std::uint32_t> counts;
    for (const auto& step : c.steps) counts.push_back(guard.observe(step));
    EXPECT_EQ(counts, c.counts);
  }
}

TEST(TurnLimits, ToolErrorWordsAreCaseSensitiveSubstrings) {
  // One error word anywhere in the result is enough. "Error:" is no match because of its capital,
  // so a result that words its failure that way is not counted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"读取失败: 没有这个文件", true},
      {"工具 bash 执行超时（180s），已跳过", true},
      {"exit error 2", true},
      {"已阻止：工具 read", true},
      {"Error: only capitalised", false},
      {"一切正常", false},
  };
  for (const auto& [text, counts] : cases) EXPECT_EQ(counts_as_tool_error(text), counts) << text;
}

TEST(TurnLimits, RunTimeLimitByTier) {
  // Default settings, so this pins the shipped limits of 10, 30, 60 and 240 minutes. The run time
  // test above relies on the first of them.
  const EngineSettings s;
  EXPECT_EQ(run_time_limit(s, Tier::Quick), std::chrono::seconds(600));
  EXPECT_EQ(run_time_limit(s, Tier::Standard), std::chrono::seconds(1800));
  EXPECT_EQ(run_time_limit(s, Tier::Deep), std::chrono::seconds(3600));
  EXPECT_EQ(run_time_limit(s, Tier::Task), std::chrono::seconds(14400));
}

}  // namespace
}  // namespace fw
