// Usage rows, recovery anchors, the sub-agent roll-up and the broken lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "event_store/event_store.h"
#include "store_fixture.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using store_test::Peek;
using store_test::Row;
using store_test::TempDir;

// Stands for SQL NULL in the expected rows, and for an absent optional argument in calls such as
// finish_tool_usage and create_session.
const std::nullopt_t N = std::nullopt;

// Gives each test its own database file under a temporary directory and a wall clock that the test
// drives. Members are destroyed in reverse order of declaration, so the fixture drops its store
// handle before dir_ goes away. Keep store_ declared after dir_ when adding members.
class UsageTest : public ::testing::Test {
 protected:
  // The fatal assertion leaves SetUp when opening fails, so the result is dereferenced only when
  // it holds a store. The error text is streamed to show why the open failed.
  void SetUp() override {
    db_path_ = dir_.path() / "events.db";
    auto s = open_event_store(db_path_);
    ASSERT_TRUE(s.has_value()) << s.error();
    store_ = *s;
  }
  // The wall clock reads `now_`; tests move it.
  std::int64_t now_ = 10'000;
  // The lambda captures this and reads now_ on every call, so assigning now_ in a test takes
  // effect for the next timestamp. now_ is declared first, which means it is initialised before
  // the clock can read it and outlives it.
  clock::ScopedWallClock clock_{[this] { return now_; }};
  TempDir dir_;
  fs::path db_path_;
  std::shared_ptr<EventStore> store_;
};

// Follows one turn row through start and finish by reading the table with a separate Peek on the
// same path. Results therefore come from the database file and not from anything the store keeps
// in memory.
TEST_F(UsageTest, TurnUsageStartAndFinish) {
  start_turn_usage(*store_, "turn1", "s1");
  Peek peek(db_path_);
  const char* select =
      "SELECT id, session_id, status, cancelled_by_user, model_request_count, tool_call_count, "
      "tool_error_count, time_to_first_token_ms, duration_ms, error_type, started_at, "
      "completed_at FROM turn_usage";
  // Columns come back as text, so numbers are compared as strings. A fresh row has zero counters,
  // while the values known only at the end are NULL.
  EXPECT_EQ(
      peek.query(select),
      (std::vector<Row>{{"turn1", "s1", "running", "0", "0", "0", "0", N, N, N, "10000", N}}));

  // The clock moves by 2,500 ms but the caller reports 2,222 ms. The row must keep 2222 as
  // duration_ms and take 12500 as completed_at, which shows that a turn's duration comes from the
  // caller and only the timestamp from the clock.
  now_ = 12'500;
  finish_turn_usage(*store_, {.turn_id = "turn1",
                              .status = "cancelled",
                              .cancelled_by_user = true,
                              .model_request_count = 3,
                              .tool_call_count = 4,
                              .tool_error_count = 1,
                              .duration_ms = 2222,
                              .error_type = "user_cancel"});
  EXPECT_EQ(peek.query(select), (std::vector<Row>{{"turn1", "s1", "cancelled", "1", "3", "4", "1",
                                                   N, "2222", "user_cancel", "10000", "12500"}}));

  // A finish without a start changes nothing.
  finish_turn_usage(*store_, {.turn_id = "never-started", .status = "completed", .duration_ms = 5});
  // The count stays at one, so finishing is an update of an existing row and not an insert for an
  // unknown id.
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM turn_usage"), "1");
}

// Unlike a turn, a model call passes no duration: the store derives it from the stored start and
// the clock at finish. The cases cover ordinary, smallest positive, zero and negative starts,
// together with the three states of the retryable flag.
TEST_F(UsageTest, ModelUsageDurationsAndRetryable) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored_start;  // written over started_at before the finish
    std::optional<bool> retryable;
    const char* duration;
    // Expected column text for retryable: absent becomes NULL, true becomes "1" and false becomes
    // "0", so unknown stays distinct from not retryable.
    std::optional<std::string> retry_col;
  };
  // With the finish at 10,700, a start of 10,000 gives 700 and a start of 1 gives 10,699. Starts
  // of 0 and -50 give 0 instead of 10,700 and 10,750, so only a positive start counts as a real
  // one.
  const Case cases[] = {
      {"normal start", std::nullopt, std::nullopt, "700", std::nullopt},
      {"start at 1", 1, true, "10699", "1"},
      {"start at 0", 0, false, "0", "0"},
      {"negative start", -50, true, "0", "1"},
  };
  Peek peek(db_path_);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The post-increment builds the id from the old value, and later uses of i - 1 refer to that
    // same value. The first pass thus has id turn#0 and attempt_index 0.
    std::string id = "turn#" + std::to_string(i++);
    now_ = 10'000;
    start_model_usage(*store_, {.id = id,
                                .turn_id = "turn",
                                .session_id = "s",
                                .attempt_index = i - 1,
                                .model = "model-a"});
    // The start is overwritten directly in the table because the clock is held at 10,000 when the
    // row is created. The later finish must then work from the stored column.
    if (c.stored_start) {
      peek.exec("UPDATE model_usage SET started_at=" + std::to_string(*c.stored_start) +
                " WHERE id='" + id + "'");
    }
    now_ = 10'700;
    // first_token_at is stored as given, but time_to_first_token_ms stays NULL in the expected row
    // even though both times are known.
    finish_model_usage(*store_, {.id = id,
                                 .status = "completed",
                                 .retryable = c.retryable,
                                 .first_token_at = 10'100,
                                 .input_tokens = 11,
                                 .output_tokens = 22,
                                 .reasoning_tokens = 33,
                                 .finish_reason = "stop"});
    auto rows = peek.query(
        "SELECT turn_id, session_id, attempt_index, model, status, cancelled_by_user, retryable, "
        "time_to_first_token_ms, duration_ms, input_tokens, output_tokens, reasoning_tokens, "
        "finish_reason, error_type, first_token_at, completed_at FROM model_usage WHERE id='" +
        id + "'");
    // A fatal assertion is needed here, since rows[0] would be out of bounds if the query found
    // nothing.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (Row{"turn", "s", std::to_string(i - 1), "model-a", "completed", "0", c.retry_col, N,
                   c.duration, "11", "22", "33", "stop", N, "10100", "10700"}));
  }

  // Starting an id again replaces the row: finish values are gone.
  now_ = 20'000;
  // The loop left turn#0 completed with 11 input tokens and a duration of 700. After the restart
  // the token count is back to 0, the duration and completion are NULL, and the start is the new
  // 20,000.
  start_model_usage(*store_,
                    {.id = "turn#0", .turn_id = "turn", .session_id = "s", .model = "model-b"});
  EXPECT_EQ(peek.query("SELECT model, status, retryable, input_tokens, duration_ms, started_at, "
                       "completed_at FROM model_usage WHERE id='turn#0'"),
            (std::vector<Row>{{"model-b", "running", N, "0", N, "20000", N}}));

  // No row was started under this id. The finish must add none, so the count still equals the
  // number of cases, with the restarted turn#0 counted once.
  finish_model_usage(*store_, {.id = "ghost",
                               .status = "error",
                               .cancelled_by_user = true,
                               .retryable = true,
                               .input_tokens = 1,
                               .error_type = "http"});
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM model_usage"), std::to_string(std::size(cases)));
}

// Runs one call id through two full lives, then finishes it again with a damaged start time. The
// fixed query by id shows which columns each step changes.
TEST_F(UsageTest, ToolUsageStartFinishReplace) {
  Peek peek(db_path_);
  const char* select =
      "SELECT turn_id, session_id, tool_name, status, time_to_first_output_ms, duration_ms, "
      "output_bytes, retry_count, error_type, started_at, completed_at FROM tool_usage WHERE "
      "id='call_1'";
  // The clock still reads 10,000 here, so the finish at 10,250 yields a derived duration of 250.
  start_tool_usage(*store_, "call_1", "t", "s", "bash");
  now_ = 10'250;
  finish_tool_usage(*store_, "call_1", "timeout", 0, "timeout");
  EXPECT_EQ(peek.query(select), (std::vector<Row>{{"t", "s", "bash", "timeout", N, "250", "0", "0",
                                                   "timeout", "10000", "10250"}}));

  now_ = 11'000;
  // Reusing the id replaces the turn and tool name as well as the outcome. The earlier timeout,
  // its error type and its 250 ms must not leak into the new run.
  start_tool_usage(*store_, "call_1", "t2", "s", "read");
  EXPECT_EQ(peek.query(select),
            (std::vector<Row>{{"t2", "s", "read", "running", N, N, "0", "0", N, "11000", N}}));
  now_ = 11'040;
  // The duration counts from the second start: 11,040 - 11,000 = 40. Counting from the first start
  // would give 1,040.
  finish_tool_usage(*store_, "call_1", "completed", 1234, N);
  EXPECT_EQ(peek.query(select), (std::vector<Row>{{"t2", "s", "read", "completed", N, "40", "1234",
                                                   "0", N, "11000", "11040"}}));

  // A start of 0 gives a duration of 0 and not 11,040, the same rule as for model usage. The row
  // was already completed, so this also shows that a second finish still updates it: the duration
  // goes from 40 to 0.
  peek.exec("UPDATE tool_usage SET started_at=0 WHERE id='call_1'");
  finish_tool_usage(*store_, "call_1", "error", 1, "io");
  EXPECT_EQ(peek.scalar("SELECT duration_ms FROM tool_usage WHERE id='call_1'"), "0");

  finish_tool_usage(*store_, "nope", "completed", 1, N);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM tool_usage"), "1");
}

// An anchor stores the highest event sequence number its session had reached when it was created.
// One anchor is taken before any event and one after three, so both the empty case and a later
// value are covered.
TEST_F(UsageTest, RecoveryAnchorRecordsHighestSeq) {
  log::CaptureSink logs;
  auto first = create_recovery_anchor(*store_, "s", "t", "call_1", "read");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->size(), 36u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_event(*store_, "s", "t", "text", "{}"));
  // This event belongs to another session and comes last before the second anchor. If numbering
  // were shared across sessions, that anchor would record 4 instead of 3.
  ASSERT_TRUE(append_event(*store_, "other", "t", "text", "{}"));
  auto second = create_recovery_anchor(*store_, "s", "t", "call_2", "bash");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);

  Peek peek(db_path_);
  // Both anchors share created_at 10000, so the query sorts by committed_seq, where 0 and 3 give a
  // fixed order.
  EXPECT_EQ(peek.query("SELECT anchor_id, session_id, turn_id, tool_call_id, tool_name, "
                       "committed_seq, created_at FROM recovery_anchor ORDER BY committed_seq"),
            (std::vector<Row>{{*first, "s", "t", "call_1", "read", "0", "10000"},
                              {*second, "s", "t", "call_2", "bash", "3", "10000"}}));
  EXPECT_TRUE(
      logs.contains(log::kEventStore, "[event_store] 恢复锚点已创建: session=s tool=bash seq=3"));
}

// Inserts a usage row by plain SQL, bypassing the store, so a test can choose any status and
// totals without driving the clock. The strings are pasted into the statement between single
// quotes, so arguments must not contain a quote themselves. attempt_index and model are left to
// the table's defaults.
void model_row(Peek& peek, const std::string& id, const std::string& session,
               const std::string& status, int in, int out, int reason, int duration) {
  peek.exec(
      fmt::format("INSERT INTO model_usage (id, turn_id, session_id, status, input_tokens, "
                  "output_tokens, reasoning_tokens, duration_ms, started_at) VALUES "
                  "('{}', 'ct', '{}', '{}', {}, {}, {}, {}, 1)",
                  id, session, status, in, out, reason, duration));
}

// Sums a child session's completed model rows into one row for the parent turn, then repeats this
// one level higher. Each expected figure can be traced back to the rows inserted just before it.
TEST_F(UsageTest, RollupSumsCompletedRowsOnly) {
  Peek peek(db_path_);
  log::CaptureSink logs;

  // Nothing completed: zeros, no row.
  model_row(peek, "c0#0", "child0", "error", 5, 5, 5, 5);
  auto none = rollup_subagent_tokens(*store_, "child0", "parent", "pt", "研究员");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->input_tokens + none->output_tokens + none->reasoning_tokens + none->duration_ms,
            0);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM model_usage WHERE session_id='parent'"), "0");

  model_row(peek, "c1#0", "child1", "completed", 100, 10, 1, 1000);
  model_row(peek, "c1#1", "child1", "completed", 200, 20, 2, 2000);
  model_row(peek, "c1#2", "child1", "completed", 300, 30, 3, 3000);
  // The three unfinished or failed rows carry 9000 in every total, so counting even one of them
  // would be plain to see. The completed rows alone give 100 + 200 + 300 = 600 input tokens.
  model_row(peek, "c1#3", "child1", "error", 9000, 9000, 9000, 9000);
  model_row(peek, "c1#4", "child1", "cancelled", 9000, 9000, 9000, 9000);
  model_row(peek, "c1#5", "child1", "running", 9000, 9000, 9000, 9000);
  // The roll-up row takes this time as both its start and its completion. Its duration of 6000 is
  // the sum of the child's durations and cannot be derived from those two equal timestamps.
  now_ = 55'555;
  auto sums = rollup_subagent_tokens(*store_, "child1", "parent", "pt", "研究员");
  ASSERT_TRUE(sums.has_value());
  EXPECT_EQ(sums->input_tokens, 600);
  EXPECT_EQ(sums->output_tokens, 60);
  EXPECT_EQ(sums->reasoning_tokens, 6);
  EXPECT_EQ(sums->duration_ms, 6000);
  // The id joins the parent turn, the label and the child session, so it differs per child. The
  // attempt index of -1 and the finish reason mark the row as a roll-up beside the parent's own
  // calls.
  EXPECT_EQ(peek.query("SELECT id, turn_id, session_id, attempt_index, model, status, "
                       "cancelled_by_user, retryable, time_to_first_token_ms, duration_ms, "
                       "input_tokens, output_tokens, reasoning_tokens, finish_reason, error_type, "
                       "started_at, first_token_at, completed_at FROM model_usage WHERE "
                       "session_id='parent'"),
            (std::vector<Row>{{"pt#sub#研究员#child1", "pt", "parent", "-1", "subagent:研究员",
                               "completed", "0", N, N, "6000", "600", "60", "6", "subagent_rollup",
                               N, "55555", N, "55555"}}));
  // The request count in the log is 3, the number of completed rows, although the child has six
  // rows in all.
  EXPECT_TRUE(logs.contains(log::kEventStore,
                            "[event_store] 子 agent token 归集: 研究员 → 父 session=parent "
                            "turn=pt | in=600 out=60 reason=6 (3 次模型请求)"));

  // A second child with the same label in the same parent turn keeps its own row.
  model_row(peek, "c2#0", "child2", "completed", 7, 8, 9, 10);
  // The label and parent turn repeat but the child session differs, so the new id does not replace
  // the first row. The parent's input total becomes 600 + 7 = 607.
  ASSERT_TRUE(rollup_subagent_tokens(*store_, "child2", "parent", "pt", "研究员").has_value());
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM model_usage WHERE session_id='parent'"), "2");
  EXPECT_EQ(peek.scalar("SELECT SUM(input_tokens) FROM model_usage WHERE session_id='parent'"),
            "607");

  // The roll-up rows count as the parent's completed rows one level up.
  auto up = rollup_subagent_tokens(*store_, "parent", "grandparent", "gt", "主管");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->input_tokens, 607);
  // The parent holds only the two roll-up rows, so its total duration is 6000 + 10 = 6010.
  EXPECT_EQ(up->duration_ms, 6010);
}

// Totals that do not fit a signed 64-bit integer must stop at its maximum and still produce a row.
// The four columns are set up differently so that overflow, NULL and negative values are checked
// in one call.
TEST_F(UsageTest, RollupSaturatesInsteadOfLosingTheChild) {
  Peek peek(db_path_);
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  // Saturated rows beside ordinary ones, a NULL and a stray negative value.
  model_row(peek, "big#0", "big", "completed", 1, 2, 3, 4);
  model_row(peek, "big#1", "big", "completed", 1, 2, 3, 4);
  model_row(peek, "big#2", "big", "completed", 1, 2, 3, 4);
  // Two rows at the maximum plus a third with 1 overflow the range. A plain SQLite SUM over
  // integers fails with an overflow error in that case, which would lose the whole child; the
  // expected result is the maximum instead.
  peek.exec("UPDATE model_usage SET input_tokens = " + max + " WHERE id IN ('big#0', 'big#1')");
  peek.exec("UPDATE model_usage SET reasoning_tokens = " + max + " WHERE id = 'big#2'");
  // The NULL counts as zero, so the output total is 2 + 2 = 4.
  peek.exec("UPDATE model_usage SET output_tokens = NULL WHERE id = 'big#1'");
  // The negative value counts as zero and does not reduce the total: 4 + 4 = 8, where a plain sum
  // would give -92.
  peek.exec("UPDATE model_usage SET duration_ms = -100 WHERE id = 'big#2'");
  auto sums = rollup_subagent_tokens(*store_, "big", "parent", "pt", "写手");
  ASSERT_TRUE(sums.has_value()) << sums.error();
  EXPECT_EQ(sums->input_tokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sums->output_tokens, 4);
  EXPECT_EQ(sums->reasoning_tokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sums->duration_ms, 8);
  EXPECT_EQ(peek.query("SELECT input_tokens, output_tokens, reasoning_tokens, duration_ms FROM "
                       "model_usage WHERE session_id='parent'"),
            (std::vector<Row>{{max, "4", max, "8"}}));

  // The saturated roll-up row rolls up once more without failing.
  model_row(peek, "p#0", "parent", "completed", 5, 5, 5, 5);
  // The parent now has the saturated row and an ordinary one. Input stays at the maximum after
  // adding 5, while output is still exact at 4 + 5 = 9.
  auto up = rollup_subagent_tokens(*store_, "parent", "grandparent", "gt", "主管");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->input_tokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(up->output_tokens, 9);
}

// A roll-up problem is not passed to the caller as an error. The two halves differ in what
// survives: a sum that cannot be read gives zeros and no log line, whereas a failed insert keeps
// the sums and the log line.
TEST_F(UsageTest, RollupFailuresStayQuiet) {
  Peek peek(db_path_);
  log::CaptureSink logs;

  // An unreadable sum (a value that is no integer): zeros, nothing written.
  model_row(peek, "odd#0", "odd", "completed", 1, 1, 1, 1);
  // SQLite lets this column hold text, so the bad value reaches the summing step.
  peek.exec("UPDATE model_usage SET input_tokens = 'many' WHERE id = 'odd#0'");
  auto zeros = rollup_subagent_tokens(*store_, "odd", "parent", "pt", "写手");
  ASSERT_TRUE(zeros.has_value()) << zeros.error();
  EXPECT_EQ(
      zeros->input_tokens + zeros->output_tokens + zeros->reasoning_tokens + zeros->duration_ms, 0);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM model_usage WHERE session_id='parent'"), "0");
  // With no usable sum there is nothing to report, so the roll-up line must be missing.
  EXPECT_FALSE(logs.contains(log::kEventStore, "子 agent token 归集"));

  // The roll-up insert fails: the sums still come back and the line is logged.
  model_row(peek, "ok#0", "ok", "completed", 4, 5, 6, 7);
  // The trigger aborts only inserts whose attempt_index is -1, the value used by roll-up rows.
  // Reading and summing the child's row are untouched, so the failure is confined to the write.
  peek.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON model_usage WHEN NEW.attempt_index = -1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto sums = rollup_subagent_tokens(*store_, "ok", "parent", "pt", "写手");
  ASSERT_TRUE(sums.has_value()) << sums.error();
  EXPECT_EQ(sums->input_tokens, 4);
  EXPECT_EQ(sums->output_tokens, 5);
  EXPECT_EQ(sums->reasoning_tokens, 6);
  EXPECT_EQ(sums->duration_ms, 7);
  // The sums above came back although no parent row exists, so a caller cannot take a returned
  // total as proof that it was stored.
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM model_usage WHERE session_id='parent'"), "0");
  EXPECT_TRUE(logs.contains(log::kEventStore,
                            "[event_store] 子 agent token 归集: 写手 → 父 session=parent turn=pt | "
                            "in=4 out=5 reason=6 (1 次模型请求)"));
}

// ---- the broken lock ----

TEST_F(UsageTest, FailedOperationBreaksTheStoreForGood) {
  // This session is created while the store still works. Its row and status serve at the end to
  // show that later calls changed nothing.
  ASSERT_TRUE(create_session(*store_, "s", N, "a", N).has_value());
  ASSERT_TRUE(run_under_store_lock(*store_, [] {}).has_value());  // a clean run breaks nothing

  // The exception does not escape to the caller: it comes back as an error that holds a fixed
  // prefix and the exception's own text. From here on the store object counts as broken.
  auto broke = run_under_store_lock(*store_, [] { throw std::bad_alloc(); });
  ASSERT_FALSE(broke.has_value());
  EXPECT_THAT(broke.error(), StartsWith("DB 锁失败: "));
  EXPECT_THAT(broke.error(), HasSubstr("bad_alloc"));

  using Op = std::function<std::optional<std::string>()>;
  // The operations return results with different value types. This generic lambda reduces them to
  // an error text or nothing, so they fit one table.
  auto err = [](const auto& r) -> std::optional<std::string> {
    if (r.has_value()) return std::nullopt;
    return r.error();
  };
  // The lambdas only run in the loop below, after the store is broken. They capture by reference,
  // so store_ and err must stay alive until then.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"append_event", [&] { return err(append_event(*store_, "s", "t", "text", "{}")); }},
      {"append_message",
       [&] {
         return err(append_message(*store_,
                                   {.id = "m", .session_id = "s", .role = "user", .content = "x"}));
       }},
      {"load_messages", [&] { return err(load_messages(*store_, "s")); }},
      {"create_session", [&] { return err(create_session(*store_, "s2", N, "a", N)); }},
      {"set_session_status", [&] { return err(set_session_status(*store_, "s", "failed")); }},
      {"list_active_sessions", [&] { return err(list_active_sessions(*store_)); }},
      {"create_recovery_anchor",
       [&] { return err(create_recovery_anchor(*store_, "s", "t", "c", "read")); }},
      {"rollup_subagent_tokens",
       [&] { return err(rollup_subagent_tokens(*store_, "c", "s", "t", "x")); }},
      {"run_under_store_lock", [&] { return err(run_under_store_lock(*store_, [] {})); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto e = op();
    ASSERT_TRUE(e.has_value());
    // Comparing with the first error shows that the original cause is repeated word for word and
    // not replaced by a new message per operation.
    EXPECT_EQ(*e, broke.error());
  }

  // These calls are made as plain statements with no result looked at, so the only evidence that
  // they did nothing is the empty tables checked next.
  start_turn_usage(*store_, "t", "s");
  finish_turn_usage(*store_, {.turn_id = "t", .status = "completed", .model_request_count = 1});
  start_model_usage(*store_, {.id = "t#0", .turn_id = "t", .session_id = "s", .model = "m"});
  finish_model_usage(*store_, {.id = "t#0", .status = "completed", .input_tokens = 1});
  start_tool_usage(*store_, "c", "t", "s", "read");
  finish_tool_usage(*store_, "c", "completed", 1, N);

  Peek peek(db_path_);
  for (const char* table : {"event", "message", "turn_usage", "model_usage", "tool_usage",
                            "recovery_anchor", "message_fts"}) {
    EXPECT_EQ(peek.scalar(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // The one row is the early session: s2 was not added and the attempted change to failed did not
  // reach s.
  EXPECT_EQ(peek.query("SELECT id, status FROM session"), (std::vector<Row>{{"s", "active"}}));
  // The refused append_message must not leave a trace outside the database either, so the
  // session's transcript file must not exist.
  EXPECT_FALSE(fs::exists(store_->transcripts_dir() / "s.jsonl"));

  // Another store of the same file is unaffected.
  auto other = open_event_store(db_path_);
  ASSERT_TRUE(other.has_value());
  // The append works on the same file while the first store is still broken, so the broken state
  // belongs to the store object and not to the database.
  EXPECT_TRUE(append_event(**other, "s", "t", "text", "{}").has_value());
}

// Checks an ordinary exception and then a thrown value that is no exception object. Either one
// must turn into an error and leave the store unusable.
TEST_F(UsageTest, AnyExceptionBreaksTheStore) {
  auto r = run_under_store_lock(*store_, [] { throw std::runtime_error("injected fault"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("DB 锁失败: "));
  EXPECT_THAT(r.error(), HasSubstr("injected fault"));
  auto later = list_active_sessions(*store_);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), r.error());

  // The first store is already broken and would return its old error without running the callback.
  // A new store is needed for the second throw to be reached.
  auto fresh = open_event_store(dir_.path() / "second.db");
  ASSERT_TRUE(fresh.has_value());
  // An int has no what() text, so a handler for std::exception alone would let it through. Only
  // the prefix is checked, as there is no message to look for.
  auto odd = run_under_store_lock(**fresh, [] { throw 42; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_THAT(odd.error(), StartsWith("DB 锁失败: "));
  EXPECT_FALSE(load_messages(**fresh, "s").has_value());
}

}  // namespace
}  // namespace fw
