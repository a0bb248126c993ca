/*
 * Drives one model reply at a time through stream_model_reply against a local fake server and a
 * real event store, then checks the traces it leaves: events at the sink, stored events, usage
 * rows and the turn tracker. A test queues replies on the server, calls run, and reads the rows
 * back through a separate look at the database file. Store, sink and tracker live as long as the
 * fixture, so several runs in one test add up unless the tracker is reset in between. The
 * ReplyGuards tests leave the server out and call the loop guards and the usage accounting
 * directly on a tracker and a sink.
 */
#include "agent_loop/stream.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_loop/reply_guards.h"
#include "agent_loop/runtime.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "event_store/event_store.h"
#include "testing/cancel_after.h"
#include "testing/fake_model_server.h"
#include "testing/store_look.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;
using testing::StoreLook;
using testing::column_text;

// The lock lets events arrive on one thread while another reads. Reading hands out a copy, so
// contents can walk the events without holding the lock.
class RecordingSink : public EventSink {
 public:
  void emit_agent_event(AgentEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<AgentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Contents of the events of one variant, in order.
  template <typename T>
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(v->content);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AgentEvent> events_;
};

// The optional fields keep a NULL column apart from a zero or an empty string.
struct UsageRow {
  std::string id;
  std::int64_t attempt_index;
  std::string model;
  std::string status;
  std::int64_t cancelled;
  std::optional<std::int64_t> retryable;
  std::int64_t input, output, reasoning;
  std::optional<std::string> finish_reason, error_type;
};


// Pseudo-random Chinese text without repeats (a reply that is not looping).
std::string varied_text(std::size_t chars, unsigned seed) {
  // A fixed seed makes a failure repeatable, and different seeds keep pieces from repeating one
  // another, which would set off the loop guards. The range is that of common Chinese characters,
  // three bytes each in UTF-8, so 100 characters are 300 bytes and a limit counted in bytes would
  // show up.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0x4E00, 0x9FA5);
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) utf8::append_char(out, static_cast<char32_t>(pick(rng)));
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_event_store(dir_ / "agent.db");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
    request_.model = "deepseek-v4-flash";
    request_.messages = {ChatMessage{"hi", {}, {}, {}, MessageRole::User}};
    request_.reasoning_effort = "low";
    route_.model = {"deepseek-v4-flash", ModelProvider::Deepseek};
    route_.fallback = {"hy3", ModelProvider::Hy3};
    // Generous for a loaded machine; the time-out test shortens them.
    settings_.first_chunk_timeout = Millis(3000);
    settings_.chunk_gap_timeout = Millis(3000);
    // Kept short because the pause grows with the attempts: the log lines checked below show 10 ms
    // before the first retry and 20 ms before the second.
    settings_.retry_pause = Millis(10);
  }

  std::expected<void, std::string> run(const CancelToken& cancel = CancelToken(),
                                       Tier tier = Tier::Standard) {
    return run_against(server_.base_url(), cancel, tier);
  }
  // Each call makes a new runtime over the same store and turn id, so later calls add rows to the
  // same turn. tracker_ is passed in as it stands, with whatever an earlier call left in it.
  std::expected<void, std::string> run_against(std::string_view base_url,
                                               const CancelToken& cancel = CancelToken(),
                                               Tier tier = Tier::Standard) {
    // A turn of session "sess-1" with the key "sk", at base_url, with the
    // test's stream settings.
    EngineSettings engine;
    engine.stream = settings_;
    TurnRequest turn_request;
    turn_request.session_id = "sess-1";
    turn_request.api_key = "sk";
    turn_request.tier = tier;
    turn_request.base_url = std::string(base_url);
    return stream_model_reply(TurnContext{.runtime = new_agent_runtime(store_, engine),
                                          .request = std::move(turn_request),
                                          .turn_id = "turn-1",
                                          .tools = {},
                                          .sink = sink_,
                                          .executor = nullptr,
                                          .cancel = cancel,
                                          .gate = gate_},
                              request_, route_, tracker_);
  }

  std::vector<UsageRow> rows() {
    StoreLook db(dir_ / "agent.db");
    EXPECT_TRUE(db.is_open());
    // Attempts can start within the same clock tick, so rowid settles their order after
    // started_at.
    return db.rows<UsageRow>(
        "SELECT id, attempt_index, model, status, cancelled_by_user, retryable, "
        "input_tokens, output_tokens, reasoning_tokens, finish_reason, error_type "
        "FROM model_usage ORDER BY started_at, rowid",
        [](sqlite3_stmt* st) {
          UsageRow r;
          r.id = *column_text(st, 0);
          r.attempt_index = sqlite3_column_int64(st, 1);
          r.model = column_text(st, 2).value_or("");
          r.status = *column_text(st, 3);
          r.cancelled = sqlite3_column_int64(st, 4);
          // SQLite reads a NULL integer as 0, so the column type has to be checked first to tell
          // "not set" from "not retryable".
          if (sqlite3_column_type(st, 5) != SQLITE_NULL) r.retryable = sqlite3_column_int64(st, 5);
          r.input = sqlite3_column_int64(st, 6);
          r.output = sqlite3_column_int64(st, 7);
          r.reasoning = sqlite3_column_int64(st, 8);
          r.finish_reason = column_text(st, 9);
          r.error_type = column_text(st, 10);
          return r;
        });
  }

  // (type, data) of the stored events of the session, in seq order.
  std::vector<std::pair<std::string, std::string>> stored_events() {
    StoreLook db(dir_ / "agent.db");
    return db.rows<std::pair<std::string, std::string>>(
        "SELECT type, data FROM event WHERE session_id='sess-1' ORDER BY seq",
        [](sqlite3_stmt* st) { return std::pair{*column_text(st, 0), *column_text(st, 1)}; });
  }

  // First, so the store closes before its folder goes.
  fw::testing::TempDir temp_{"fw-stream"};
  const std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<EventStore> store_;
  FakeModelServer server_;
  ChatRequest request_;
  RouteDecision route_;
  TurnTracker tracker_;
  std::shared_ptr<RunGate> gate_ = std::make_shared<RunGate>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  StreamSettings settings_;
};

TEST_F(StreamTest, OneReplyEventsRowsAndTracker) {
  FakeReply r;
  // The reply mixes pieces that reach the page with some that do not: the role, the comment and
  // the billing leave no event of their own. The last text comes after the finish reason and still
  // has to be read.
  r.role_only()
      .reasoning("想一想")
      .comment()
      .text("你好")
      .usage(100, 20, 5)
      .billing("pro", 1.5, 8.0)
      .finish("stop")
      .raw(R"(data: {"choices":[{"delta":{"content":"！"}}]})");
  server_.enqueue(r);
  log::CaptureSink capture;
  ASSERT_TRUE(run());
  EXPECT_TRUE(capture.contains(log::kAgentLoop, "[agent] 模型流结束: finish_reason=stop 耗时="));

  std::vector<std::string> order;
  for (const auto& e : sink_->events()) order.emplace_back(e.type_name());
  // BudgetProgress stands where the usage chunk came, between the two texts. It goes to the sink
  // but not to the store, which holds three events against the sink's four.
  EXPECT_EQ(order, (std::vector<std::string>{"Reasoning", "Text", "BudgetProgress", "Text"}));
  EXPECT_EQ(stored_events(), (std::vector<std::pair<std::string, std::string>>{
                                 {"reasoning", R"({"content":"想一想"})"},
                                 {"text", R"({"content":"你好"})"},
                                 {"text", R"({"content":"！"})"}}));
  EXPECT_EQ(tracker_.text, "你好！");
  EXPECT_EQ(tracker_.reasoning, "想一想");
  EXPECT_EQ(tracker_.model_request_count, 1u);
  EXPECT_EQ(tracker_.input_tokens, 100u);
  EXPECT_EQ(tracker_.credits_charged, 1.5);
  EXPECT_EQ(tracker_.credits_tier, "pro");

  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].id, "turn-1#0");
  EXPECT_EQ(rs[0].status, "completed");
  // The flag is 1 on this completed row too, so it cannot be read as a sign of failure.
  EXPECT_EQ(rs[0].retryable, 1);
  EXPECT_EQ(rs[0].finish_reason, "stop");
  EXPECT_EQ(rs[0].error_type, std::nullopt);
  EXPECT_EQ(rs[0].input, 100);
  EXPECT_EQ(rs[0].output, 20);
  EXPECT_EQ(rs[0].reasoning, 5);

  // The request on the wire is the caller's, unchanged.
  auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as bytes, so a reordered or added field would fail as well.
  EXPECT_EQ(sent[0].body, dump_json(build_chat_request_body(request_)));
}

TEST_F(StreamTest, TwoRequestFailuresThenSuccess) {
  server_.enqueue(FakeReply::error(503, "服务器正忙，请稍后再试。"));
  server_.enqueue(FakeReply::error(503, "busy"));
  FakeReply ok;
  ok.text("好");
  server_.enqueue(ok);
  tracker_.model_request_count = 0;
  log::CaptureSink capture;
  ASSERT_TRUE(run());

  const auto texts = sink_->contents<AgentEvent::Text>();
  ASSERT_EQ(texts.size(), 3u);
  // The notice quotes the first 40 characters (not bytes) of the error.
  EXPECT_EQ(texts[0],
            "\n\n⏳ AI 服务暂时无响应（LLM 返回错误 503 Service Unavailable: 服务器正忙，），"
            "正在第 1/3 次重试…\n");
  EXPECT_NE(texts[1].find("正在第 2/3 次重试…\n"), std::string::npos);
  EXPECT_EQ(texts[2], "好");
  EXPECT_EQ(tracker_.text, "好");  // notices are not part of the answer
  EXPECT_EQ(stored_events().size(), 1u);
  // Unlike the notice on the page, the log holds the error in full.
  EXPECT_TRUE(capture.contains(log::kAgentLoop,
                               "[agent] 模型调用失败（LLM 返回错误 503 Service Unavailable: "
                               "服务器正忙，请稍后再试。），10ms "
                               "后重试 (1/3)"));
  EXPECT_TRUE(capture.contains(log::kAgentLoop, "20ms 后重试 (2/3)"));

  auto rs = rows();
  ASSERT_EQ(rs.size(), 3u);
  const char* ids[] = {"turn-1#0", "turn-1#1", "turn-1#2"};
  const char* statuses[] = {"error", "error", "completed"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rs[i].id, ids[i]);
    EXPECT_EQ(rs[i].status, statuses[i]);
    // The first reply is attempt 0, so the notice for retry 1 belongs to the failure of row 0.
    EXPECT_EQ(rs[i].attempt_index, i);
    EXPECT_EQ(rs[i].retryable, 1);
  }
  EXPECT_EQ(rs[0].error_type, "request_error");
  EXPECT_EQ(tracker_.model_request_count, 3u);
}

// A server's JSON cut at 40 characters would end inside a word: the quote
// ends with the last whole word instead. One whose 40th character ends a word
// is quoted as it is.
TEST_F(StreamTest, TheRetryNoticeQuotesTheErrorUpToAWordEnd) {
  server_.enqueue(FakeReply::error(503, R"({"error":{"message":"upstream overloaded"}})"));
  server_.enqueue(FakeReply::error(503, "abcdef ghi"));
  FakeReply ok;
  ok.text("好");
  server_.enqueue(ok);
  ASSERT_TRUE(run());
  const auto texts = sink_->contents<AgentEvent::Text>();
  ASSERT_EQ(texts.size(), 3u);
  // The 40th character falls inside the word error, after the opening brace and quote. The cut
  // goes back to the last whole word and takes the stray punctuation with it, leaving no colon
  // behind.
  EXPECT_EQ(texts[0],
            "\n\n⏳ AI 服务暂时无响应（LLM 返回错误 503 Service Unavailable），正在第 1/3 次重试…\n");
  // 34 characters of prefix and the six of abcdef make exactly 40, and a space follows, so nothing
  // has to be taken back.
  EXPECT_EQ(texts[1],
            "\n\n⏳ AI 服务暂时无响应（LLM 返回错误 503 Service Unavailable: abcdef），"
            "正在第 2/3 次重试…\n");
}

TEST_F(StreamTest, FourFailuresFallBackAndReturnTheLastText) {
  // One first attempt and three retries use up the allowance. The fourth request is also the one
  // that goes to the fallback model.
  for (int i = 0; i < 4; ++i) server_.enqueue(FakeReply::error(429, "slow"));
  log::CaptureSink capture;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LLM 返回错误 429 Too Many Requests: slow");
  EXPECT_TRUE(capture.contains(log::kAgentLoop,
                               "[agent] 模型 deepseek-v4-flash 重试 3 次仍失败，降级到 hy3"));

  auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(json::parse(sent[2].body)["model"], "deepseek-v4-flash");
  EXPECT_EQ(json::parse(sent[3].body)["model"], "hy3");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[3].model, "hy3");
  // No attempt is left after this one, so its row says 0 although a 429 was retried three times
  // before.
  EXPECT_EQ(rs[3].retryable, 0);
  EXPECT_EQ(rs[3].status, "error");
  EXPECT_EQ(request_.model, "deepseek-v4-flash");  // the caller's request is untouched
}

TEST_F(StreamTest, NonRetryableFailuresEndAtOnce) {
  struct Case {
    FakeReply reply;
    std::string error;
    const char* error_type;
  };
  // Answers nothing usable, spread out so that a deadline renewed by each
  // empty event would let the late text through; late enough that a reader
  // a busy machine wakes long after its deadline still finds nothing there.
  FakeReply quiet;
  const auto gap = std::chrono::milliseconds(150);
  // Each pause of 150 ms is shorter than the 300 ms first-chunk limit set below, so a deadline
  // renewed by each event would not run out. The thirteen pauses put the late text about 1950 ms
  // in, far past a deadline counted once from the start.
  quiet.role_only().pause(gap).comment().pause(gap).done().pause(gap).comment().pause(gap);
  for (int i = 0; i < 8; ++i) quiet.comment().pause(gap);
  quiet.role_only().pause(gap).text("late");
  FakeReply silent;
  // The text ends the wait for the first chunk, so from here the gap limit of 200 ms applies, and
  // the stall of 5 s runs into it.
  silent.text("a").role_only().stall(std::chrono::seconds(5));
  const Case cases[] = {
      {FakeReply::error(401, "bad key"), "LLM 返回错误 401 Unauthorized: bad key", "request_error"},
      {quiet, std::string(kFirstChunkTimeout), "stream_error"},
      {silent, std::string(kChunkGapTimeout), "stream_error"},
  };
  settings_.first_chunk_timeout = Millis(300);
  settings_.chunk_gap_timeout = Millis(200);
  // The cases write to one store, so their rows add up. A retry in one of them would leave more
  // rows than cases run so far.
  int n = 0;
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto rs = rows();
    ASSERT_EQ(rs.size(), static_cast<std::size_t>(++n)) << c.error;  // no retry
    EXPECT_EQ(rs.back().status, "error");
    EXPECT_EQ(rs.back().retryable, 0);
    EXPECT_EQ(rs.back().error_type, c.error_type);
    EXPECT_EQ(rs.back().cancelled, 0);
  }
  EXPECT_EQ(server_.request_count(), 3u);
}

// Whether a failed attempt is tried again follows what happened: the status
// of an error reply or the kind of a transport failure, never words that a
// reply body happens to hold.
TEST_F(StreamTest, RetryFollowsTheStatusOrTheKindOfFailure) {
  struct Case {
    std::string name;
    FakeReply first;
    bool retried;
  };
  // Sends some text and then breaks the connection, which is a transport failure without a status
  // to go by.
  FakeReply broken;
  broken.text("半").drop();
  const Case cases[] = {
      {"500", FakeReply::error(500, "x"), true},
      {"502", FakeReply::error(502, "x"), true},
      {"reset mid-stream", broken, true},
      {"400 naming retry words", FakeReply::error(400, "timeout, connection reset, 503"), false},
      {"504", FakeReply::error(504, "upstream"), false},
      {"404", FakeReply::error(404, "model 500b not found"), false},
  };
  for (const auto& c : cases) {
    // A server for each case, because a case that is not retried leaves its second reply unread.
    // On a shared server the next case would get it, and the request counts would run on.
    FakeModelServer server;
    server.enqueue(c.first);
    FakeReply ok;
    ok.text("好");
    server.enqueue(ok);
    reset_turn_tracker(tracker_);
    auto r = run_against(server.base_url());
    EXPECT_EQ(r.has_value(), c.retried) << c.name;
    EXPECT_EQ(server.request_count(), c.retried ? 2u : 1u) << c.name;
  }

  // A refused connection is tried again until the attempts run out.
  std::string gone_url;
  {
    // Started just to learn an address. It is gone at the end of the block, so connecting there is
    // refused.
    FakeModelServer gone;
    gone_url = gone.base_url();
  }
  const std::size_t before = rows().size();
  auto r = run_against(gone_url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("LLM 请求失败: ")) << r.error();
  EXPECT_NE(r.error().find("connection"), std::string::npos) << r.error();
  // Four rows for the first attempt and its three retries, counted from before because the cases
  // above wrote to the same store.
  EXPECT_EQ(rows().size(), before + 4);
}

TEST_F(StreamTest, BreakMidAnswerResetsTheTracker) {
  FakeReply broken;
  // The break comes after reasoning, text, half of a tool call's arguments and a usage chunk, so
  // there is something of each kind to drop or to keep.
  broken.reasoning("先想")
      .text("半个回答")
      .tool_call(0, "c1", "read", R"({"pa)")
      .usage(10, 10, 0)
      .drop();
  FakeReply whole;
  whole.text("完整回答")
      .tool_call(0, "c2", "read", R"({"path":)")
      .tool_call(0, std::nullopt, std::nullopt, R"("b"})")
      .usage(30, 40, 0);
  server_.enqueue(broken);
  server_.enqueue(whole);
  log::CaptureSink capture;
  ASSERT_TRUE(run());
  EXPECT_TRUE(capture.contains(log::kAgentLoop, "[agent] 流消费失败（SSE 读取错误: "));

  EXPECT_EQ(tracker_.text, "完整回答");
  EXPECT_EQ(tracker_.reasoning, "");
  ASSERT_EQ(tracker_.tool_calls.size(), 1u);
  EXPECT_EQ(tracker_.tool_calls[0].id, "c2");
  // The two fragments of the second reply are joined. Had the broken attempt's half been kept, its
  // {"pa would stand in front and the arguments would not parse. The second fragment brings no id
  // or name and leaves c2 and read in place.
  EXPECT_EQ(tracker_.tool_calls[0].arguments, R"({"path":"b"})");
  EXPECT_TRUE(tracker_.saw_tool_call);
  // 10 from the broken reply and 30 from the whole one: the tokens of a failed attempt were used
  // all the same.
  EXPECT_EQ(tracker_.input_tokens, 40u);  // running sums survive the reset

  const auto texts = sink_->contents<AgentEvent::Text>();
  // What the broken attempt streamed has already reached the page and is not taken back, so it
  // stands before the notice and the new answer.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "半个回答");
  EXPECT_NE(texts[1].find("⏳ 连接不稳定（SSE 读取错误: "), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("正在第 1/3 次重试…"), std::string::npos);
  EXPECT_EQ(texts[2], "完整回答");

  auto rs = rows();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].error_type, "stream_error");
  EXPECT_EQ(rs[0].input, 10);  // each row holds its own request's tokens
  EXPECT_EQ(rs[1].input, 30);
  EXPECT_EQ(rs[1].output, 40);
}

// Events framed with CRLF end in a blank line of CRLF, and a reader looking for two bare line
// feeds would find no event at all. The reply would then end without an error and with nothing in
// it.
TEST_F(StreamTest, CrlfFramedReplyIsReadNotAnEmptySuccess) {
  FakeReply r;
  r.crlf().role_only().text("你").text("好").usage(7, 2, 0).done();
  server_.enqueue(r);
  ASSERT_TRUE(run());
  EXPECT_EQ(tracker_.text, "你好");
  EXPECT_EQ(tracker_.input_tokens, 7u);
}

TEST_F(StreamTest, EventOverTheLimitIsRetriedLikeABrokenRead) {
  settings_.request.max_event_bytes = 4096;
  FakeReply endless;
  endless.text("半");
  // The lines run on as one event. After the fifth its data alone is 5,000 bytes, past the limit
  // of 4,096, so the read fails on size before the gap limit of 3 s could end the stall.
  for (int i = 0; i < 8; ++i) endless.raw("data: " + std::string(1000, 'x'));
  endless.stall(std::chrono::seconds(5));
  FakeReply whole;
  whole.text("完整回答");
  server_.enqueue(endless);
  server_.enqueue(whole);
  log::CaptureSink capture;
  ASSERT_TRUE(run());
  EXPECT_TRUE(
      capture.contains(log::kAgentLoop, "[agent] 流消费失败（SSE 读取错误: event over 4096"));
  EXPECT_EQ(tracker_.text, "完整回答");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].error_type, "stream_error");
  EXPECT_EQ(rs[1].status, "completed");
}

TEST_F(StreamTest, ToolCallDeltasByIndex) {
  FakeReply r;
  // The pieces arrive out of index order and change their minds: a later id or name replaces the
  // earlier one, while arguments are appended. An absent field changes nothing.
  r.tool_call(1, "b1", "write", R"({"x")")
      .tool_call(0, "a0", "rd", "")
      .tool_call(1, "b2", std::nullopt, R"(:1})")
      .tool_call(0, std::nullopt, "read", "{}")
      .tool_call(200, "hostile", "x", "y")
      .tool_call(128, "edge", "x", "y")
      .tool_call(127, std::nullopt, "last", "");
  server_.enqueue(r);
  ASSERT_TRUE(run());
  // Index 127 is the highest accepted, and it alone stretches the list to 128 entries, past
  // indexes that were not sent. 128 and 200 are dropped, so a reply cannot make the list grow
  // without bound.
  ASSERT_EQ(tracker_.tool_calls.size(), 128u);
  EXPECT_EQ(tracker_.tool_calls[0].id, "a0");
  EXPECT_EQ(tracker_.tool_calls[0].name, "read");
  EXPECT_EQ(tracker_.tool_calls[0].arguments, "{}");
  EXPECT_EQ(tracker_.tool_calls[1].id, "b2");
  EXPECT_EQ(tracker_.tool_calls[1].name, "write");
  EXPECT_EQ(tracker_.tool_calls[1].arguments, R"({"x":1})");
  EXPECT_EQ(tracker_.tool_calls[127].name, "last");
  // Tool call pieces are gathered in the tracker without being shown or stored while they stream.
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(stored_events().empty());
}

TEST_F(StreamTest, ReasoningCapRetriesUnlessSomethingWasProduced) {
  FakeReply stuck;
  // Seven pieces of 1,000 characters pass the cap of 6,000. Varied text keeps the loop test out of
  // the way, so the cap is what ends the attempt.
  for (int i = 0; i < 7; ++i) stuck.reasoning(varied_text(1000, 10 + i));
  FakeReply after_text;
  // One character of answer ahead of the same amount of reasoning is enough to lift the cap, so
  // this reply runs to its end.
  after_text.text("答");
  for (int i = 0; i < 7; ++i) after_text.reasoning(varied_text(1000, 20 + i));
  server_.enqueue(stuck);
  server_.enqueue(after_text);
  log::CaptureSink capture;
  ASSERT_TRUE(run());
  EXPECT_TRUE(capture.contains(log::kAgentLoop, "reasoning 达 6000 字符仍无产出"));
  EXPECT_EQ(sink_->contents<AgentEvent::Reasoning>().size(), 6u + 7u);  // cut at the 6th piece
  const auto texts = sink_->contents<AgentEvent::Text>();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "\n\n💡 思考时间过长，已中断。正在用更直接的方式重试…");
  EXPECT_NE(texts[1].find("reasoning_too_long: 思考达 6000 字符"), std::string::npos) << texts[1];
  // Just the second reply's 7,000 characters: the 6,000 of the first went when its attempt was
  // given up.
  EXPECT_EQ(utf8::char_count(tracker_.reasoning), 7000u);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(StreamTest, TextLoopIsCutAndRetried) {
  FakeReply looping;
  looping.text(varied_text(100, 3));
  // The varied start gives 100 characters and each sentence adds 6, so the ninth brings the text
  // to 154 and makes the test at 150 due, with 54 repeating characters at the end.
  for (int i = 0; i < 10; ++i) looping.text("重复的句子。");
  FakeReply fine;
  fine.text("正常");
  server_.enqueue(looping);
  server_.enqueue(fine);
  ASSERT_TRUE(run());
  const auto texts = sink_->contents<AgentEvent::Text>();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "\n\n🔁 检测到输出异常重复，正在重新生成…\n"),
            texts.end());
  EXPECT_EQ(tracker_.text, "正常");
}

TEST_F(StreamTest, FormattingAtAGuardTestIsNotALoop) {
  // A command's output underlined by 60 dashes, streamed so that the text
  // guard's test (at 150 characters) falls inside the rule; reasoning that
  // draws a box when its test (at 800) comes due.
  const std::string head = varied_text(90, 4) + "\nNAME      SIZE      MODIFIED\n";
  ASSERT_EQ(utf8::char_count(head), 120u);  // the test comes with the third piece of dashes
  FakeReply r;
  // 770 characters and a line feed make 771. The third run of ten box characters takes this to
  // 801, so the test at 800 looks at a tail of 30 drawing characters.
  std::string reasoning = varied_text(770, 5) + "\n";
  r.reasoning(reasoning);
  for (int i = 0; i < 6; ++i) {
    r.reasoning("══════════");
    reasoning += "══════════";
  }
  r.text(head);
  std::string answer = head;
  for (int i = 0; i < 6; ++i) {
    r.text("----------");
    answer += "----------";
  }
  r.text("\nnotes.txt  12 KB  today\n");
  answer += "\nnotes.txt  12 KB  today\n";
  r.finish("stop");
  server_.enqueue(r);
  ASSERT_TRUE(run());
  // A guard that took the rules for a loop would cut the reply and ask again, so a single request
  // means both let it pass.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(tracker_.text, answer);
  EXPECT_EQ(tracker_.reasoning, reasoning);
}

TEST_F(StreamTest, BudgetProgressAndCost) {
  FakeReply r;
  // Input, output and reasoning all count: 10,000 + 15,000 + 5,000 gives 30,000. The segment is
  // the running total divided by 50,000 and rounded up, and the estimate is the segment times the
  // tier's price, here 2 × 0.2 at 60,000.
  r.usage(10000, 15000, 5000)
      .usage(20000, 10000, 0)
      .usage(1000, 0, 0)
      .usage(1500, 0, 0)
      .billing("cloud", 1.0, 50.0)
      .billing("pro", 2.5, 47.5);
  server_.enqueue(r);
  ASSERT_TRUE(run(CancelToken(), Tier::Standard));
  EXPECT_EQ(sink_->contents<AgentEvent::BudgetProgress>(),
            (std::vector<std::string>{R"({"seg":1,"totalTk":30000,"yuanEstimate":0.2})",
                                      R"({"seg":2,"totalTk":60000,"yuanEstimate":0.4})",
                                      R"({"seg":2,"totalTk":61000,"yuanEstimate":0.4})",
                                      R"({"seg":2,"totalTk":62500,"yuanEstimate":0.4})"}));
  // The cost is added chunk by chunk, each rounded to two decimals: 1,000 tokens cost 0.004 and
  // count as nothing, 1,500 cost 0.006 and count as 0.01.
  EXPECT_NEAR(tracker_.cost_yuan, 0.25, 1e-9);  // 0.12 + 0.12 + 0.0 + 0.01
  // Charges are summed over the billing chunks, 1.0 + 2.5, while balance and tier are those of the
  // last chunk.
  EXPECT_DOUBLE_EQ(tracker_.credits_charged, 3.5);
  EXPECT_EQ(tracker_.credits_balance, 47.5);
  EXPECT_EQ(tracker_.credits_tier, "pro");
}

TEST_F(StreamTest, PricesByTier) {
  TurnTracker t;
  RecordingSink sink;
  // No tokens give segment 0 and not 1, so the estimate starts at zero.
  account_usage(t, 0, 0, 0, Tier::Standard, sink);
  account_usage(t, 50000, 0, 0, Tier::Quick, sink);
  account_usage(t, 50000, 0, 0, Tier::Deep, sink);
  account_usage(t, 50000, 0, 0, Tier::Task, sink);
  EXPECT_EQ(sink.contents<AgentEvent::BudgetProgress>(),
            (std::vector<std::string>{R"({"seg":0,"totalTk":0,"yuanEstimate":0.0})",
                                      R"({"seg":1,"totalTk":50000,"yuanEstimate":0.1})",
                                      R"({"seg":2,"totalTk":100000,"yuanEstimate":1.0})",
                                      R"({"seg":3,"totalTk":150000,"yuanEstimate":0.6})"}));
  // Each 50,000 tokens are charged at the price of their own tier. The estimates above differ from
  // this because they price all segments so far at the current tier, such as 3 × 0.2 for Task.
  EXPECT_NEAR(t.cost_yuan, 0.1 + 0.5 + 0.2, 1e-9);
}

TEST_F(StreamTest, HugeUsageCountsSaturateInTheRow) {
  constexpr auto kBig = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  FakeReply r;
  // Two chunks that add up past the signed 64-bit range of an SQLite integer. The output count
  // would also wrap in unsigned arithmetic, since its first chunk is already at the top.
  r.usage(kBig, std::numeric_limits<std::uint64_t>::max(), 1).usage(kBig, 1, 1);
  server_.enqueue(r);
  ASSERT_TRUE(run());
  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].input, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rs[0].output, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rs[0].reasoning, 2);
}

TEST(ReplyGuards, HugeUsageCountsSaturateInTheTurnSums) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  TurnTracker t;
  RecordingSink sink;
  account_usage(t, kMax, 1, 0, Tier::Standard, sink);  // one chunk past the top
  account_usage(t, 1, 5, 5, Tier::Standard, sink);
  EXPECT_EQ(t.input_tokens, kMax);
  EXPECT_EQ(t.output_tokens, 6u);
  EXPECT_EQ(t.reasoning_tokens, 5u);
  // The chunk counts as the top of the range, not as a wrapped 0: 0.2 yuan
  // per 50,000 tokens of 2^64 - 1.
  EXPECT_GT(t.cost_yuan, 7.3e13);
  const auto progress = sink.contents<AgentEvent::BudgetProgress>();
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& content : progress) {
    auto v = parse_json(content);
    ASSERT_TRUE(v) << content;
    EXPECT_EQ((*v)["totalTk"].get<std::uint64_t>(), kMax) << content;
    // 2^64 - 1 is odd and so no multiple of 50,000, which makes the division plus one the same as
    // rounding up. Dividing first keeps the expected value itself from overflowing.
    EXPECT_EQ((*v)["seg"].get<std::uint64_t>(), kMax / kTokensPerSegment + 1) << content;
    EXPECT_GT((*v)["yuanEstimate"].get<double>(), 7.3e13) << content;
  }
}

TEST_F(StreamTest, RowsOfLaterStepsDoNotReplaceEarlierOnes) {
  FakeReply a;
  a.usage(5, 5, 0);
  FakeReply b;
  b.usage(7, 7, 0);
  server_.enqueue(a);
  server_.enqueue(b);
  ASSERT_TRUE(run());
  // Stands for the next step of the same turn. The reset must not restart the numbering of row
  // ids, or the second reply would write over turn-1#0.
  reset_turn_tracker(tracker_);
  ASSERT_TRUE(run());
  auto rs = rows();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].id, "turn-1#0");
  EXPECT_EQ(rs[1].id, "turn-1#1");
  // The number in the id runs on through the turn, while attempt_index starts again at 0 for each
  // step.
  EXPECT_EQ(rs[1].attempt_index, 0);
  EXPECT_EQ(rs[0].input + rs[1].input, 12);  // a roll-up of the rows is the turn's sum
}

TEST_F(StreamTest, CancellationDuringAWait) {
  FakeReply r;
  r.text("a").stall(std::chrono::seconds(5));
  server_.enqueue(r);
  // Both the gap limit and the stall last 5 s, so an end within 2 s can come from the cancellation
  // alone.
  settings_.chunk_gap_timeout = Millis(5000);
  CancelToken cancel;
  testing::CancelAfter canceller(cancel, Millis(100));
  const auto start = clock::mono_now();
  auto res = run(cancel);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "用户已停止");
  EXPECT_LT(clock::mono_now() - start, std::chrono::seconds(2));
  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].cancelled, 1);
  EXPECT_EQ(rs[0].error_type, "stream_error");
}

TEST_F(StreamTest, CancellationDuringAPauseSendsNoFurtherRequest) {
  server_.enqueue(FakeReply::error(502, "gw"));
  // The cancellation comes after 100 ms, inside this pause. The token is looked at again when the
  // pause is over, before another request goes out.
  settings_.retry_pause = Millis(300);
  CancelToken cancel;
  testing::CancelAfter canceller(cancel, Millis(100));
  const auto start = clock::mono_now();
  auto res = run(cancel);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "用户已停止");
  EXPECT_GE(clock::mono_now() - start, Millis(300));  // the pause itself is not cut short
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(rows().size(), 1u);

  // Cancelled before the first attempt: nothing is sent or written.
  auto again = run(cancel);
  ASSERT_FALSE(again);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST(ReplyGuards, TextLoopCutsThePeriodicTail) {
  struct Case {
    std::size_t chars;
    std::size_t kept;
  };
  // The whole text repeats, yet the cut is bounded: 1,000 characters lose 300 and keep 700. A text
  // of 250 is shorter than that and is emptied.
  const Case cases[] = {{1000, 700}, {250, 0}};
  for (const auto& c : cases) {
    TurnTracker t;
    std::string loop;
    while (utf8::char_count(loop) < c.chars) loop += "循环";
    t.text = std::string(utf8::first_chars(loop, c.chars));
    ReplyGuardState s;
    // The text was set directly and not through append_text, so the guard's character count has to
    // be brought up to date before the test.
    s.recount(t);
    RecordingSink sink;
    auto r = check_text_guard(t, s, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "文本输出出现重复死循环，已中断");
    EXPECT_EQ(utf8::char_count(t.text), c.kept);
    EXPECT_TRUE(std::string_view(loop).starts_with(t.text));
    // The count must follow the cut, or the guard would go on from a length that the text no
    // longer has.
    EXPECT_EQ(s.text_chars, c.kept);
  }
}

TEST(ReplyGuards, BothGuardsLetFormattingPassAndStopLoops) {
  struct Case {
    std::string piece;  // repeated to the guard's step
    bool loop;
  };
  // Dashes, table borders, spaces and box characters repeat in ordinary formatting and pass.
  // Repeated letters or Chinese characters count as a loop, down to a single "a".
  const Case cases[] = {{"-", false},   {"|---", false},  {" ", false}, {"═║\n", false},
                        {"好的", true}, {"abcdef", true}, {"a", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    TurnTracker t;
    ReplyGuardState s;
    RecordingSink sink;
    std::string text = "表格如下：\n";
    while (utf8::char_count(text) < kTextLoopStep) text += c.piece;
    append_text(t, s, text);
    EXPECT_EQ(check_text_guard(t, s, sink).has_value(), !c.loop) << "answer";

    // A second tracker and state, so that the answer checked above has no part in the reasoning
    // test.
    TurnTracker u;
    ReplyGuardState g;
    std::string reasoning = "先画一张表：\n";
    while (utf8::char_count(reasoning) < kReasoningLoopStep) reasoning += c.piece;
    append_reasoning(u, g, reasoning);
    EXPECT_EQ(check_reasoning_guards(u, g, sink).has_value(), !c.loop) << "reasoning";
  }
}

TEST(ReplyGuards, LoopTestsRunOnlyEverySoManyCharacters) {
  TurnTracker t;
  ReplyGuardState s;
  RecordingSink sink;
  // A periodic reasoning grows unchecked until it reaches 800 characters.
  std::string piece = "再想想，再想想。";  // 8 characters
  // 99 pieces of 8 characters make 792, just short of the test, so a text that plainly repeats
  // still passes.
  for (int i = 0; i < 99; ++i) {
    append_reasoning(t, s, piece);
    ASSERT_TRUE(check_reasoning_guards(t, s, sink)) << i;
  }
  append_reasoning(t, s, piece);  // 800
  auto r = check_reasoning_guards(t, s, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "reasoning_loop_detected: 思考过程出现周期性重复（800字符），疑似过度权衡死循环");

  TurnTracker u;
  ReplyGuardState g;
  // A tail of 30 equal characters is enough to fail, even behind 149 that do not repeat.
  append_text(u, g, varied_text(149, 1) + std::string(30, 'x'));  // 179 >= 150: tested now
  ASSERT_FALSE(check_text_guard(u, g, sink));
  TurnTracker v;
  ReplyGuardState h;
  append_text(v, h, varied_text(100, 2));
  ASSERT_TRUE(check_text_guard(v, h, sink));
  append_text(v, h, std::string(40, 'x'));  // 140: not due yet
  EXPECT_TRUE(check_text_guard(v, h, sink));
  // The mark has not moved, which shows that the pass above came from a test not yet due and not
  // from one that found nothing.
  EXPECT_EQ(h.text_mark, 0u);
}

}  // namespace
}  // namespace fw
