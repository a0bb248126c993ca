// Opening and schema, events and transcripts, messages and sessions.
#include "event_store/event_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "event_store/sqlite.h"
#include "store_fixture.h"
#include "testing/read_file.h"
#include "testing/user_namespace.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using store_test::Peek;
using store_test::Row;
using store_test::TempDir;

// Splits on LF and drops the LF itself. An empty file gives no lines, and an empty line between
// two LFs is kept as an empty string.
std::vector<std::string> read_lines(const fs::path& file) {
  const std::string all = fw::testing::read_file(file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    // ASSERT cannot be used in a function that returns a value, so this records the failure and
    // the next line leaves the loop. Without that break, start would wrap around to 0 and the loop
    // would not end.
    EXPECT_NE(nl, std::string::npos) << "every line ends with LF";
    if (nl == std::string::npos) break;
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Gives each test a newly opened store in a folder of its own, so sequence numbers start at 1 and
// row counts at 0. A failed assertion in SetUp keeps the test body from running with a null
// store_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() / "events.db";
    auto s = open_event_store(db_path_);
    ASSERT_TRUE(s.has_value()) << s.error();
    store_ = *s;
  }
  // Only builds the path and creates nothing, so tests can also use it to show that a transcript
  // does not exist.
  fs::path transcript(const std::string& session) const {
    return dir_.path() / "transcripts" / (session + ".jsonl");
  }

  // Members are destroyed in reverse order, so store_ lets go of the database before the folder
  // object is destroyed.
  TempDir dir_;
  fs::path db_path_;
  // The fixture's own hold on the store. A test that wants to reopen the file resets it first.
  std::shared_ptr<EventStore> store_;
};

// ---- kept statements ----

TEST(StmtCacheTest, LendsEachStatementOnceAndResetsIt) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  {
    // The cache lives in an inner block because sqlite3_close answers SQLITE_BUSY while a prepared
    // statement is left. The cache must be gone by then for the last check to pass.
    sql::StmtCache stmts(db);
    ASSERT_TRUE(sql::exec_batch(db, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
    const char* select = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    auto first = stmts.prepare(select);
    ASSERT_TRUE(first.has_value());
    first->bind_int(1, 1);
    // Leaves the first borrower standing on row 1 in mid-query. If the second borrower got the
    // same statement, its new binding and step would move this one.
    ASSERT_EQ(first->step(), true);
    {
      // Lent out already: the second borrower gets a statement of its own.
      auto second = stmts.prepare(select);
      ASSERT_TRUE(second.has_value());
      second->bind_int(1, 2);
      ASSERT_EQ(second->step(), true);
      EXPECT_EQ(second->int64(0), 2);
    }
    EXPECT_EQ(first->int64(0), 1);  // untouched by the other borrower
    // Overwriting first is what gives the earlier select back to the cache, still bound to 1 and
    // stopped in mid-query.
    first = stmts.prepare("SELECT 0");
    // Given back reset and unbound: a NULL bound, nothing matches.
    auto again = stmts.prepare(select);
    ASSERT_TRUE(again.has_value());
    // A comparison with NULL is not true for any row, so the step finds nothing. A binding left
    // over from before would return row 1 here, and a missed reset would return row 2.
    EXPECT_EQ(again->step(), false);
    // SQL that does not compile gives an error from prepare and not an empty statement.
    EXPECT_FALSE(stmts.prepare("SELECT FROM").has_value());
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // every kept statement was finalized
}

// ---- opening and schema ----

struct Column {
  const char* name;
  // Empty for the columns of the full-text table, which are declared without a type.
  const char* type;
  int notnull;
  // The SQL text of the default, not its value: a string default keeps its quotes, as in 'active',
  // and a number is written as text.
  const char* dflt;  // nullptr: no default
  int pk;
};

const std::map<std::string, std::vector<Column>>& expected_tables() {
  static const std::map<std::string, std::vector<Column>> tables = {
      {"session",
       {{"id", "TEXT", 0, nullptr, 1},
        {"parent_id", "TEXT", 0, nullptr, 0},
        {"agent_id", "TEXT", 0, nullptr, 0},
        {"work_dir", "TEXT", 0, nullptr, 0},
        {"status", "TEXT", 0, "'active'", 0},
        {"created_at", "INTEGER", 1, nullptr, 0},
        {"updated_at", "INTEGER", 1, nullptr, 0}}},
      {"event",
       {{"id", "TEXT", 0, nullptr, 1},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"seq", "INTEGER", 1, nullptr, 0},
        {"turn_id", "TEXT", 1, nullptr, 0},
        {"type", "TEXT", 1, nullptr, 0},
        {"data", "TEXT", 1, nullptr, 0},
        {"created_at", "INTEGER", 1, nullptr, 0}}},
      {"recovery_anchor",
       {{"anchor_id", "TEXT", 0, nullptr, 1},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"turn_id", "TEXT", 1, nullptr, 0},
        {"tool_call_id", "TEXT", 1, nullptr, 0},
        {"tool_name", "TEXT", 0, nullptr, 0},
        {"committed_seq", "INTEGER", 1, nullptr, 0},
        {"created_at", "INTEGER", 1, nullptr, 0}}},
      {"message",
       {{"id", "TEXT", 0, nullptr, 1},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"role", "TEXT", 1, nullptr, 0},
        {"content", "TEXT", 0, nullptr, 0},
        {"tool_calls", "TEXT", 0, nullptr, 0},
        {"tool_call_id", "TEXT", 0, nullptr, 0},
        {"reasoning", "TEXT", 0, nullptr, 0},
        {"seq", "INTEGER", 1, nullptr, 0},
        {"created_at", "INTEGER", 1, nullptr, 0}}},
      {"todo",
       {{"session_id", "TEXT", 1, nullptr, 1},
        {"content", "TEXT", 1, nullptr, 0},
        {"status", "TEXT", 1, nullptr, 0},
        {"position", "INTEGER", 1, nullptr, 2}}},
      {"message_fts",
       {{"content", "", 0, nullptr, 0},
        {"session_id", "", 0, nullptr, 0},
        {"message_id", "", 0, nullptr, 0}}},
      {"feedback",
       {{"id", "TEXT", 0, nullptr, 1},
        {"message_id", "TEXT", 1, nullptr, 0},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"turn_id", "TEXT", 0, nullptr, 0},
        {"rating", "TEXT", 1, nullptr, 0},
        {"reason_categories", "TEXT", 0, nullptr, 0},
        {"user_detail", "TEXT", 0, nullptr, 0},
        {"attribution_status", "TEXT", 0, "'pending'", 0},
        {"attribution_json", "TEXT", 0, nullptr, 0},
        {"analyzed_at", "INTEGER", 0, nullptr, 0},
        {"created_at", "INTEGER", 1, nullptr, 0}}},
      {"turn_usage",
       {{"id", "TEXT", 0, nullptr, 1},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"status", "TEXT", 1, nullptr, 0},
        {"cancelled_by_user", "INTEGER", 0, "0", 0},
        {"model_request_count", "INTEGER", 0, "0", 0},
        {"tool_call_count", "INTEGER", 0, "0", 0},
        {"tool_error_count", "INTEGER", 0, "0", 0},
        {"time_to_first_token_ms", "INTEGER", 0, nullptr, 0},
        {"duration_ms", "INTEGER", 0, nullptr, 0},
        {"error_type", "TEXT", 0, nullptr, 0},
        {"started_at", "INTEGER", 1, nullptr, 0},
        {"completed_at", "INTEGER", 0, nullptr, 0}}},
      {"model_usage",
       {{"id", "TEXT", 0, nullptr, 1},
        {"turn_id", "TEXT", 1, nullptr, 0},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"attempt_index", "INTEGER", 0, "0", 0},
        {"model", "TEXT", 0, nullptr, 0},
        {"status", "TEXT", 1, nullptr, 0},
        {"cancelled_by_user", "INTEGER", 0, "0", 0},
        {"retryable", "INTEGER", 0, nullptr, 0},
        {"time_to_first_token_ms", "INTEGER", 0, nullptr, 0},
        {"duration_ms", "INTEGER", 0, nullptr, 0},
        {"input_tokens", "INTEGER", 0, "0", 0},
        {"output_tokens", "INTEGER", 0, "0", 0},
        {"reasoning_tokens", "INTEGER", 0, "0", 0},
        {"finish_reason", "TEXT", 0, nullptr, 0},
        {"error_type", "TEXT", 0, nullptr, 0},
        {"started_at", "INTEGER", 1, nullptr, 0},
        {"first_token_at", "INTEGER", 0, nullptr, 0},
        {"completed_at", "INTEGER", 0, nullptr, 0}}},
      {"tool_usage",
       {{"id", "TEXT", 0, nullptr, 1},
        {"turn_id", "TEXT", 1, nullptr, 0},
        {"session_id", "TEXT", 1, nullptr, 0},
        {"tool_name", "TEXT", 1, nullptr, 0},
        {"status", "TEXT", 1, nullptr, 0},
        {"time_to_first_output_ms", "INTEGER", 0, nullptr, 0},
        {"duration_ms", "INTEGER", 0, nullptr, 0},
        {"output_bytes", "INTEGER", 0, "0", 0},
        {"retry_count", "INTEGER", 0, "0", 0},
        {"error_type", "TEXT", 0, nullptr, 0},
        {"started_at", "INTEGER", 1, nullptr, 0},
        {"completed_at", "INTEGER", 0, nullptr, 0}}},
  };
  return tables;
}

TEST_F(StoreTest, SchemaIsExactlyTheTenTablesAndSevenIndexes) {
  Peek peek(db_path_);
  std::set<std::string> tables;
  // Skips SQLite's internal tables and the shadow tables that FTS5 makes for itself. In LIKE the
  // last underscore stands for one character, so message_fts itself does not match the pattern and
  // stays in the result.
  for (auto& r : peek.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                            "LIKE 'sqlite_%' AND name NOT LIKE 'message_fts_%'")) {
    tables.insert(*r[0]);
  }
  std::set<std::string> want;
  for (auto& [name, cols] : expected_tables()) want.insert(name);
  // Comparing whole sets catches a table too many as well as one missing.
  EXPECT_EQ(tables, want);
  // FTS5 keeps its own copy of the text: its content shadow table exists.
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM sqlite_master WHERE name='message_fts_content'"),
            "1");

  for (auto& [table, cols] : expected_tables()) {
    SCOPED_TRACE(table);
    auto info = peek.query("PRAGMA table_info(" + table + ")");
    // Asserted, not merely expected: the loop below uses the index for both lists.
    ASSERT_EQ(info.size(), cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // table_info gives each column as position, name, type, not-null flag, default and key
      // place, hence the indexes 1 to 5.
      const Column& c = cols[i];
      EXPECT_EQ(*info[i][1], c.name);
      EXPECT_EQ(*info[i][2], c.type) << c.name;
      EXPECT_EQ(*info[i][3], std::to_string(c.notnull)) << c.name;
      // Compared without unwrapping, because NULL is a real answer here: the column has no
      // default.
      EXPECT_EQ(info[i][4], c.dflt ? std::optional<std::string>(c.dflt) : std::nullopt) << c.name;
      EXPECT_EQ(*info[i][5], std::to_string(c.pk)) << c.name;
    }
  }

  // The options of the full-text table do not show in table_info, so they are read from the text
  // that created it.
  std::string fts = peek.scalar("SELECT sql FROM sqlite_master WHERE name='message_fts'");
  EXPECT_THAT(fts, HasSubstr("USING fts5("));
  EXPECT_THAT(fts, HasSubstr("session_id UNINDEXED"));
  EXPECT_THAT(fts, HasSubstr("message_id UNINDEXED"));
  EXPECT_THAT(fts, HasSubstr("tokenize='unicode61'"));
  // With a content option FTS5 would take the text from another table or not keep it. The store
  // relies on neither.
  EXPECT_THAT(fts, ::testing::Not(HasSubstr("content=")));

  // Maps each index to its table and its columns. The order of the columns counts, since it
  // decides which queries the index can serve.
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> indexes = {
      {"idx_event_session_seq", {"event", {"session_id", "seq"}}},
      {"idx_anchor_session", {"recovery_anchor", {"session_id", "created_at"}}},
      {"idx_msg_session_seq", {"message", {"session_id", "seq"}}},
      {"idx_feedback_session", {"feedback", {"session_id", "created_at"}}},
      {"idx_turn_session", {"turn_usage", {"session_id", "started_at"}}},
      {"idx_model_turn", {"model_usage", {"turn_id", "attempt_index"}}},
      {"idx_tool_turn", {"tool_usage", {"turn_id", "started_at"}}},
  };
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have a NULL sql, so only those
  // made by a CREATE INDEX remain.
  auto named =
      peek.query("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
  ASSERT_EQ(named.size(), indexes.size());
  for (auto& r : named) {
    SCOPED_TRACE(*r[0]);
    auto it = indexes.find(*r[0]);
    ASSERT_NE(it, indexes.end());
    EXPECT_EQ(*r[1], it->second.first);
    std::vector<std::string> cols;
    // index_info gives rank, column number and column name; the name is the third value.
    for (auto& c : peek.query("PRAGMA index_info(" + *r[0] + ")")) cols.push_back(*c[2]);
    EXPECT_EQ(cols, it->second.second);
    // None of the named indexes is unique.
    for (auto& l : peek.query("PRAGMA index_list(" + it->second.first + ")")) {
      // index_list covers every index of the table, so the row is matched by name before its
      // unique flag, the third value, is read.
      if (*l[1] == *r[0]) {
        EXPECT_EQ(*l[2], "0");
      }
    }
  }
  // feedback.message_id carries its own UNIQUE constraint.
  bool unique_message_id = false;
  for (auto& l : peek.query("PRAGMA index_list(feedback)")) {
    // The origin u marks an index made by a UNIQUE constraint. The primary key's index is unique
    // too but has the origin pk, so it does not count here.
    if (*l[2] == "1" && *l[3] == "u") {
      auto cols = peek.query("PRAGMA index_info(" + *l[1] + ")");
      // Exactly one column is wanted: a constraint over message_id and another column would let
      // the same message be rated twice.
      unique_message_id = cols.size() == 1 && *cols[0][2] == "message_id";
    }
  }
  EXPECT_TRUE(unique_message_id);

  // WAL mode is recorded in the database file, so this separate connection sees what the store has
  // set.
  EXPECT_EQ(peek.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "transcripts"));
  // Opening makes the folder but no transcript; a session's file first appears with its first
  // event.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "transcripts"));
  EXPECT_EQ(store_->transcripts_dir(), dir_.path() / "transcripts");
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM todo"), "0");
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM feedback"), "0");
}

TEST_F(StoreTest, ReopeningKeepsRowsAndChangesNothing) {
  ASSERT_TRUE(create_session(*store_, "s1", std::nullopt, "agent", "/w").has_value());
  ASSERT_TRUE(append_event(*store_, "s1", "t1", "text", "{}").has_value());
  ASSERT_TRUE(
      append_message(*store_, {.id = "m1", .session_id = "s1", .role = "user", .content = "hi"})
          .has_value());
  std::string schema_before;
  {
    Peek peek(db_path_);
    for (auto& r : peek.query("SELECT sql FROM sqlite_master ORDER BY name")) {
      // Automatic indexes have no SQL text, so NULL is turned into an empty string. Sorting by
      // name makes the two dumps comparable.
      schema_before += r[0].value_or("") + ";";
    }
  }
  // Drops the fixture's store so that the rounds below open the file anew and have to take
  // everything from disk.
  store_.reset();

  for (int round = 0; round < 2; ++round) {
    auto again = open_event_store(db_path_);
    ASSERT_TRUE(again.has_value()) << again.error();
    auto list = list_active_sessions(**again);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // One event was there before the loop and each round adds one after listing: the count reads
    // 1, then 2. The new event gets 2, then 3, so numbering goes on from the stored rows and does
    // not restart with the process.
    EXPECT_EQ((*list)[0].event_count, 1 + round);
    auto ev = append_event(**again, "s1", "t2", "text", "{}");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->seq, 2 + round);
    auto msgs = load_messages(**again, "s1");
    ASSERT_TRUE(msgs.has_value());
    EXPECT_EQ(msgs->size(), 1u);
  }
  Peek peek(db_path_);
  std::string schema_after;
  for (auto& r : peek.query("SELECT sql FROM sqlite_master ORDER BY name")) {
    schema_after += r[0].value_or("") + ";";
  }
  EXPECT_EQ(schema_after, schema_before);
}

TEST(OpenEventStore, Failures) {
  TempDir dir;
  // A file named "transcripts" in the way: the database opens, the folder fails.
  { std::ofstream(dir.path() / "transcripts") << "x"; }
  auto r = open_event_store(dir.path() / "events.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("创建 transcripts 目录失败: "));
  // The prefix alone is not enough; the reason for the failure has to follow it.
  EXPECT_GT(r.error().size(), std::string("创建 transcripts 目录失败: ").size());
  EXPECT_TRUE(fs::exists(dir.path() / "events.db"));

  // Missing parent folders are not created for the caller, so the failure comes from opening the
  // database.
  auto missing = open_event_store(dir.path() / "no" / "such" / "events.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), StartsWith("打开 agent.db 失败: "));

  // The path is six bytes with a NUL as the second. Handed on as a C string it would end after the
  // a and open a different file, so it must be refused.
  auto nul = open_event_store(fs::path(std::string("a\0b.db", 6)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_THAT(nul.error(), StartsWith("打开 agent.db 失败: "));

  // Not a database: the first statement fails.
  { std::ofstream(dir.path() / "junk.db") << std::string(4096, 'z'); }
  // SQLite does not read the file's header on open. A file of junk therefore opens, and fails only
  // at the first statement, which sets WAL mode.
  auto junk = open_event_store(dir.path() / "junk.db");
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error(), StartsWith("设置 WAL 失败: "));

  // An older `event` table keeps its columns (no migration), so its index
  // cannot be made.
  const fs::path old_db = dir.path() / "old.db";
  sqlite3* raw = nullptr;
  // Builds the older table with a plain connection and closes it, so that the store meets the file
  // as an earlier program would have left it.
  ASSERT_EQ(sqlite3_open(old_db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE event (x TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto old = open_event_store(old_db);
  ASSERT_FALSE(old.has_value());
  EXPECT_THAT(old.error(), StartsWith("初始化 schema 失败: "));
  EXPECT_THAT(old.error(), HasSubstr("session_id"));
}

// SQLite's read-write open of a file it may only read gives a read-only
// connection without an error; the store refuses it. Root writes a 0444
// file anyway, so the open runs in a user namespace, where it cannot.
TEST(OpenEventStore, ADatabaseThatCanOnlyBeReadIsAFailedOpen) {
  TempDir dir;
  const fs::path db = dir.path() / "events.db";
  {
    // Creates a proper database and closes it at the end of the block, so that only the file mode
    // changed below can make the later open fail.
    auto s = open_event_store(db);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(create_session(**s, "old", std::nullopt, "a", std::nullopt));
  }
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // The lambda's findings come back as one string in run.output: the read-only flag, a bar, then
  // the word opened or the store's error. The checks are therefore made out here on the text.
  auto run = fw::testing::run_in_user_namespace([&] {
    // The setup itself: the plain open succeeds, read-only.
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // sqlite3_db_readonly gives 1 for a read-only and 0 for a writable connection. The -1 marks a
    // plain open that failed altogether.
    const int readonly = rc == SQLITE_OK ? sqlite3_db_readonly(raw, "main") : -1;
    sqlite3_close(raw);
    auto s = open_event_store(db);
    return fmt::format("{}|{}", readonly, s ? std::string("opened") : s.error());
  });
  // Some systems do not allow user namespaces. The test is then skipped, since the condition it
  // needs cannot be set up.
  if (!run.entered) GTEST_SKIP() << "no user namespace here: " << run.output;
  ASSERT_TRUE(run.finished) << run.output;
  const auto bar = run.output.find('|');
  // Checks the premise first. Had the file been writable in there, the store's answer would say
  // nothing about read-only files.
  ASSERT_EQ(run.output.substr(0, bar), "1") << "the file must be read-only there: " << run.output;
  EXPECT_EQ(run.output.substr(bar + 1),
            std::string("打开 agent.db 失败: ") + sqlite3_errstr(SQLITE_READONLY));
}

// The mask drops the file-type bits that stat puts in the same field, leaving the permission,
// set-id and sticky bits to compare.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Conversations are private: what the store creates is owner-only under the
// usual umask (which lets 0644 and 0755 through), and the umask is left as
// it was, so the files the tools write keep their normal modes.
TEST(OpenEventStore, CreatesTheStoreAndTranscriptsOwnerOnlyWithoutTouchingTheUmask) {
  TempDir dir;
  // A mask of 022 removes only write access for group and others. A file of mode 0600 or a folder
  // of 0700 must therefore come from the store's own choice and not from the mask.
  const mode_t saved = ::umask(022);
  {
    const fs::path db = dir.path() / "events.db";
    auto s = open_event_store(db);
    ASSERT_TRUE(s.has_value()) << s.error();
    // The append makes the transcript file. The store also has to stay open through the checks,
    // because SQLite removes the -wal and -shm files when the last connection closes.
    ASSERT_TRUE(append_event(**s, "s1", "t1", "text", "{}").has_value());
    const std::pair<fs::path, mode_t> want[] = {
        {db, 0600},
        {dir.path() / "events.db-wal", 0600},
        {dir.path() / "events.db-shm", 0600},
        {dir.path() / "transcripts", 0700},
        {dir.path() / "transcripts" / "s1.jsonl", 0600},
    };
    for (const auto& [path, mode] : want) EXPECT_EQ(mode_of(path), mode) << path;
    // The mask can only be read by setting it, so this sets the same value again and looks at the
    // one returned.
    const mode_t now = ::umask(022);
    EXPECT_EQ(now, 022);
  }
  ::umask(saved);
}

TEST(OpenEventStore, BareFileNameUsesTheWorkingDirectory) {
  TempDir dir;
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process. It is put back straight after the open and
  // before any assertion, so a failure here does not move later tests.
  fs::current_path(dir.path());
  auto r = open_event_store("bare.db");
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "transcripts"));
  // A bare file name has an empty parent path, and the store uses a dot in its place. The result
  // stays relative, while the line above checks the real folder by its absolute path.
  EXPECT_EQ((*r)->transcripts_dir(), fs::path(".") / "transcripts");
}

TEST(OpenEventStore, BusyTimeoutBoundsTheWaitOnAnotherWriter) {
  TempDir dir;
  auto store = open_event_store(dir.path() / "events.db",
                                EventStoreSettings{std::chrono::milliseconds(150)});
  ASSERT_TRUE(store.has_value()) << store.error();
  Peek other(dir.path() / "events.db");
  other.exec("BEGIN IMMEDIATE");  // another process holds the write lock

  // A steady clock, because the wall clock may be adjusted during the wait.
  auto start = std::chrono::steady_clock::now();
  auto r = append_event(**store, "s", "t", "text", "{}");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("写入事件失败: "));
  EXPECT_THAT(r.error(), HasSubstr("locked"));
  // The timeout is 150 ms. Asking for at least 100 leaves room for coarse timing and still shows
  // that the append waited and did not give up at once.
  EXPECT_GE(waited, std::chrono::milliseconds(100));

  other.exec("COMMIT");
  // The same store works again once the lock is released, so the failed append left no transaction
  // open behind it.
  EXPECT_TRUE(append_event(**store, "s", "t", "text", "{}").has_value());
}

// ---- events and transcripts ----

TEST_F(StoreTest, EventSequencesArePerSession) {
  // A message in session a comes first, yet the events of a still start at 1: messages and events
  // are numbered apart.
  ASSERT_TRUE(
      append_message(*store_, {.id = "m0", .session_id = "a", .role = "user", .content = "x"})
          .has_value());
  // Interleaves two sessions. The third append belongs to b and gets 1, and the fourth goes on
  // with a at 3.
  std::vector<std::pair<std::string, std::int64_t>> plan = {
      {"a", 1}, {"a", 2}, {"b", 1}, {"a", 3}, {"b", 2}};
  std::set<std::string> ids;
  for (auto& [session, seq] : plan) {
    auto e = append_event(*store_, session, "t", "text", "{}");
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->seq, seq) << session;
    EXPECT_EQ(e->id.size(), 36u);
    ids.insert(e->id);
  }
  // Ids must differ across sessions too, since the event table has the id alone as its primary
  // key.
  EXPECT_EQ(ids.size(), plan.size());
}

TEST_F(StoreTest, TranscriptLineIsExactJson) {
  clock::ScopedWallClock fixed([] { return std::int64_t{1700000000123}; });
  ASSERT_TRUE(create_session(*store_, "s-1", std::nullopt, "agent", std::nullopt).has_value());
  // Not valid JSON itself: the inner quotes, the line break and the control byte are raw. The
  // store takes the data as plain text, so it must not depend on being able to parse it.
  const std::string data = "{\"content\":\"他说\"好\"\n第二行\\ \x01\"}";
  auto e = append_event(*store_, "s-1", "turn_9", "text", data);
  ASSERT_TRUE(e.has_value()) << e.error();

  auto lines = read_lines(transcript("s-1"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected =
      "{\"data\":\"{\\\"content\\\":\\\"他说\\\"好\\\"\\n第二行\\\\ "
      "\\u0001\\\"}\",\"id\":\"" +
      e->id +
      "\",\"seq\":1,\"sessionId\":\"s-1\",\"timestamp\":1700000000123,"
      "\"turnId\":\"turn_9\",\"type\":\"text\"}";
  EXPECT_EQ(lines[0], expected);

  Peek peek(db_path_);
  auto rows = peek.query("SELECT id, session_id, seq, turn_id, type, data, created_at FROM event");
  ASSERT_EQ(rows.size(), 1u);
  // The table keeps the data byte for byte; escaping happens only on the way into the transcript.
  // Both carry the same time in milliseconds.
  EXPECT_EQ(rows[0], (Row{e->id, "s-1", "1", "turn_9", "text", data, "1700000000123"}));
  EXPECT_EQ(peek.scalar("SELECT updated_at FROM session WHERE id='s-1'"), "1700000000123");
}

TEST_F(StoreTest, OnlyStoreShapedIdsBecomeFileNames) {
  struct Case {
    std::string id;
    bool file;
  };
  // A name may have 1 to 64 characters, all ASCII letters, digits, hyphens or underscores: 64 pass
  // and 65 do not. Since dots and slashes are refused, an id such as ../escape cannot place a file
  // outside the transcripts folder.
  const Case cases[] = {
      {"abc-DEF_123", true}, {std::string(64, 'x'), true},
      {"", false},           {std::string(65, 'x'), false},
      {"../escape", false},  {"a/b", false},
      {"a.b", false},        {"会话", false},
      {"sp ace", false},     {std::string("nul\0x", 5), false},
  };
  log::CaptureSink logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto e = append_event(*store_, c.id, "t", "text", "{}");
    ASSERT_TRUE(e.has_value()) << e.error();
    // The rule concerns file names only. An event with an odd id is stored like any other and gets
    // its number.
    EXPECT_EQ(e->seq, 1);
    if (c.file) {
      EXPECT_EQ(read_lines(transcript(c.id)).size(), 1u);
    }
  }
  std::size_t files = 0;
  // Searches the whole temporary folder and not just transcripts, so a file that landed in the
  // wrong place is counted as well.
  for (auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.path().extension() == ".jsonl") ++files;
  }
  EXPECT_EQ(files, 2u);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.jsonl"));
  Peek peek(db_path_);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM event"), std::to_string(std::size(cases)));
  EXPECT_TRUE(logs.contains(log::kEventStore, "transcript skipped"));
}

TEST_F(StoreTest, EventWithoutSessionRowOrTranscriptFolder) {
  auto e = append_event(*store_, "ghost", "t", "tool_call", "{\"a\":1}");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(read_lines(transcript("ghost")).size(), 1u);
  Peek peek(db_path_);
  // An append for an unknown session succeeds and does not make a session row on the side.
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM session"), "0");

  // Takes the folder away from a running store. The event must still be stored, as the database
  // counts and the transcript is only an extra; the folder is not made again.
  fs::remove_all(dir_.path() / "transcripts");
  auto f = append_event(*store_, "ghost", "t", "tool_result", "{}");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->seq, 2);
  EXPECT_FALSE(fs::exists(dir_.path() / "transcripts"));
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM event WHERE session_id='ghost'"), "2");
}

TEST_F(StoreTest, FailedEventInsertWritesNothingElse) {
  // Captured by reference in the clock, so the test can move the time forward between calls.
  std::int64_t now = 100;
  clock::ScopedWallClock clock([&] { return now; });
  ASSERT_TRUE(create_session(*store_, "s", std::nullopt, "agent", std::nullopt).has_value());
  Peek peek(db_path_);
  // The trigger is made through a second connection and refuses only events of type boom, which
  // leaves a later append of another type working.
  peek.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON event WHEN NEW.type = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");

  now = 200;
  auto failed = append_event(*store_, "s", "t", "boom", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("写入事件失败: "));
  EXPECT_THAT(failed.error(), HasSubstr("refused by trigger"));
  // Still the time of creation, 100, and not 200: the session refresh must not outlive an insert
  // that failed.
  EXPECT_EQ(peek.scalar("SELECT updated_at FROM session WHERE id='s'"), "100");
  EXPECT_FALSE(fs::exists(transcript("s")));

  auto ok = append_event(*store_, "s", "t", "text", "{}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // A refused insert uses up no number, so the sequence has no gap.
  EXPECT_EQ(ok->seq, 1);
  EXPECT_EQ(read_lines(transcript("s")).size(), 1u);
  EXPECT_EQ(peek.scalar("SELECT updated_at FROM session WHERE id='s'"), "200");
}

// The second statement of an append fails; the row is stored all the same.
// A trigger's ABORT undoes that statement only, its ROLLBACK the whole
// transaction (the row included), as some database errors also do.
TEST_F(StoreTest, FailedRefreshOrIndexStillStoresTheRow) {
  std::int64_t now = 100;
  clock::ScopedWallClock clock([&] { return now; });
  int n = 0;
  for (const char* kind : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(kind);
    // A session of its own for each kind, because the rows of the first round stay in the
    // database.
    const std::string session = "s" + std::to_string(n++);
    ASSERT_TRUE(create_session(*store_, session, std::nullopt, "agent", std::nullopt).has_value());
    Peek peek(db_path_);
    // SQLite allows no trigger on a virtual table. The full-text table is therefore replaced by a
    // plain one of the same name and columns, whose trigger can refuse the insert.
    peek.exec(fmt::format(
        "CREATE TRIGGER refuse_refresh BEFORE UPDATE ON session BEGIN SELECT RAISE({}, 'no "
        "refresh'); END; DROP TABLE message_fts; CREATE TABLE message_fts (content, session_id, "
        "message_id); CREATE TRIGGER refuse_index BEFORE INSERT ON message_fts BEGIN SELECT "
        "RAISE({}, 'no index'); END",
        kind, kind));

    now += 100;
    // Two rounds, so that the second append also shows that the first failure left neither an open
    // transaction nor a wrong number.
    for (std::int64_t seq = 1; seq <= 2; ++seq) {
      auto e = append_event(*store_, session, "t", "text", "{}");
      ASSERT_TRUE(e.has_value()) << e.error();
      EXPECT_EQ(e->seq, seq);
      const std::string id = session + "-m" + std::to_string(seq);
      auto m = append_message(*store_,
                              {.id = id, .session_id = session, .role = "user", .content = "问"});
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_EQ(*m, seq);
    }
    EXPECT_EQ(peek.scalar("SELECT count(*) FROM event WHERE session_id='" + session + "'"), "2");
    EXPECT_EQ(peek.scalar("SELECT count(*) FROM message WHERE session_id='" + session + "'"), "2");
    EXPECT_EQ(peek.scalar("SELECT count(*) FROM message_fts"), "0");
    // The refresh failed, so the session keeps its creation time. In the first round it is made at
    // 100 and the clock moves to 200, which makes the expected value 200 - 100.
    EXPECT_EQ(peek.scalar("SELECT updated_at FROM session WHERE id='" + session + "'"),
              std::to_string(now - 100));
    // The transcript gets its line too, since the event itself was stored.
    EXPECT_EQ(read_lines(transcript(session)).size(), 2u);
    EXPECT_EQ(load_messages(*store_, session)->size(), 2u);

    // Back to a working store for the next kind.
    peek.exec(
        "DROP TRIGGER refuse_refresh; DROP TABLE message_fts; CREATE VIRTUAL TABLE message_fts "
        "USING fts5(content, session_id UNINDEXED, message_id UNINDEXED, tokenize='unicode61')");
  }
}

// Another connection never sees an event whose session refresh is not yet
// committed (the two statements commit together).
TEST_F(StoreTest, EventRowAndSessionRefreshCommitTogether) {
  std::atomic<std::int64_t> now{1000};
  clock::ScopedWallClock clock([&] { return now.load(); });
  ASSERT_TRUE(create_session(*store_, "s", std::nullopt, "agent", std::nullopt).has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // A new time for each append makes a half-finished one visible: the newest event would be
      // later than the session's updated_at.
      now += 1;
      EXPECT_TRUE(append_event(*store_, "s", "t", "text", "{}").has_value());
    }
    done = true;
  });
  Peek peek(db_path_);
  int looks = 0;
  std::vector<Row> torn;
  // The second condition forces at least one look, even when the writer finishes before the loop
  // starts.
  while (!done || looks == 0) {
    // One statement: one snapshot of both tables.
    auto rows = peek.query(
        "SELECT (SELECT COALESCE(MAX(created_at), 1000) FROM event WHERE session_id='s'), "
        "(SELECT updated_at FROM session WHERE id='s')");
    ++looks;
    // Both values must be equal in every snapshot. Before the first event the query puts in 1000,
    // the session's creation time, so an empty table does not count as torn.
    if (!rows.empty() && rows[0][0] != rows[0][1]) torn.push_back(rows[0]);
  }
  writer.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " of " << looks << " looks saw a torn append";
  // 300 appends, each one millisecond later, starting from 1000.
  EXPECT_EQ(peek.scalar("SELECT updated_at FROM session"), "1300");
}

TEST_F(StoreTest, ClockBefore1970IsStoredAsZero) {
  clock::ScopedWallClock early([] { return std::int64_t{-5000}; });
  ASSERT_TRUE(create_session(*store_, "s", std::nullopt, "agent", std::nullopt).has_value());
  auto e = append_event(*store_, "s", "t", "text", "{}");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(
      append_message(*store_, {.id = "m", .session_id = "s", .role = "user", .content = "x"})
          .has_value());
  Peek peek(db_path_);
  EXPECT_EQ(peek.query("SELECT created_at, updated_at FROM session"),
            (std::vector<Row>{{"0", "0"}}));
  EXPECT_EQ(peek.scalar("SELECT created_at FROM event"), "0");
  EXPECT_EQ(peek.scalar("SELECT created_at FROM message"), "0");
  // The transcript uses the same clamped time as the rows.
  EXPECT_THAT(read_lines(transcript("s")).at(0), HasSubstr("\"timestamp\":0,"));
}

TEST_F(StoreTest, ConcurrentAppendsGetConsecutiveNumbersInFileOrder) {
  constexpr int kPerThread = 150;
  // Run by two threads on one store and one session. The turn name goes into the message id, as in
  // ta0 and tb0, so the primary keys do not clash.
  auto worker = [&](const char* turn) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(append_event(*store_, "shared", turn, "text", "{}").has_value());
      const std::string id = std::string(turn) + std::to_string(i);
      ASSERT_TRUE(
          append_message(*store_,
                         {.id = id, .session_id = "shared", .role = "assistant", .content = "x"})
              .has_value());
    }
  };
  std::thread a(worker, "ta");
  std::thread b(worker, "tb");
  a.join();
  b.join();

  Peek peek(db_path_);
  for (const char* table : {"event", "message"}) {
    SCOPED_TRACE(table);
    auto seqs = peek.query(std::string("SELECT seq FROM ") + table +
                           " WHERE session_id='shared' ORDER BY seq");
    ASSERT_EQ(seqs.size(), 2u * kPerThread);
    // Exactly 1 to 300 in each table: two threads reading the same highest number would show up as
    // a repeat or a failed append, and a lost row as a gap.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(*seqs[i][0], std::to_string(i + 1));
  }
  auto lines = read_lines(transcript("shared"));
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line i must hold number i + 1, so picking a number and writing its line may not be overtaken
    // by the other thread. The comma in the pattern keeps 1 from matching 10.
    EXPECT_THAT(lines[i], HasSubstr("\"seq\":" + std::to_string(i + 1) + ","));
  }
}

// ---- messages ----

TEST_F(StoreTest, MessagesRoundTripInSeqOrder) {
  // Two events come first, and the messages below still start at 1.
  ASSERT_TRUE(append_event(*store_, "s", "t", "text", "{}").has_value());
  ASSERT_TRUE(append_event(*store_, "s", "t", "text", "{}").has_value());
  // The clock runs backwards: order must follow seq, not created_at.
  std::int64_t now = 5000;
  // Each reading of the clock is 10 ms earlier than the one before.
  clock::ScopedWallClock backwards([&] { return now -= 10; });
  auto s1 =
      append_message(*store_, {.id = "m1", .session_id = "s", .role = "user", .content = "问题"});
  // Content is left out, as for a reply made only of tool calls. It must come back as nullopt and
  // not as an empty string.
  auto s2 = append_message(*store_, {.id = "m2",
                                     .session_id = "s",
                                     .role = "assistant",
                                     .tool_calls = "[{\"id\":\"c1\"}]",
                                     .reasoning = "想一想"});
  auto s3 = append_message(
      *store_,
      {.id = "m3", .session_id = "s", .role = "tool", .content = "结果", .tool_call_id = "c1"});
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(*s1, 1);
  EXPECT_EQ(*s2, 2);
  EXPECT_EQ(*s3, 3);

  auto msgs = load_messages(*store_, "s");
  ASSERT_TRUE(msgs.has_value()) << msgs.error();
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[0].role, "user");
  EXPECT_EQ((*msgs)[0].content, "问题");
  EXPECT_EQ((*msgs)[0].tool_calls, std::nullopt);
  EXPECT_EQ((*msgs)[1].role, "assistant");
  EXPECT_EQ((*msgs)[1].content, std::nullopt);
  EXPECT_EQ((*msgs)[1].tool_calls, "[{\"id\":\"c1\"}]");
  EXPECT_EQ((*msgs)[1].reasoning, "想一想");
  EXPECT_EQ((*msgs)[2].tool_call_id, "c1");

  // A session without messages, or one that does not exist, is an empty conversation and not an
  // error.
  for (const char* other : {"nobody", ""}) {
    auto none = load_messages(*store_, other);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }

  // The message id is the primary key, so a second m1 is refused even though its text differs.
  auto dup =
      append_message(*store_, {.id = "m1", .session_id = "s", .role = "user", .content = "again"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error(), StartsWith("写入消息失败: "));
  EXPECT_EQ(load_messages(*store_, "s")->size(), 3u);
  // The refused message gets no full-text row either.
  Peek peek(db_path_);
  // Only m1 is there: m2 has no text, m3 has the role tool, and the repeated m1 was refused.
  EXPECT_EQ(peek.query("SELECT content, message_id FROM message_fts"),
            (std::vector<Row>{{"问题", "m1"}}));
}

TEST_F(StoreTest, FullTextRowsOnlyForNonBlankUserAndAssistantText) {
  struct Case {
    const char* role;
    std::optional<std::string> content;
    bool indexed;
  };
  // A row is indexed when its role is exactly user or assistant and its text holds something
  // besides white space. The ideographic, no-break and em spaces count as white space. Text that
  // is indexed goes in as it is, padding included.
  const Case cases[] = {
      {"user", "hello", true},
      {"assistant", "  padded 文本\n", true},
      {"assistant", std::nullopt, false},
      {"assistant", "", false},
      {"user", " \t\r\n\u3000\u00a0\u2003", false},
      {"tool", "tool output", false},
      {"system", "sys", false},
      {"User", "upper", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The view points into cases, which outlives the call.
    std::optional<std::string_view> content;
    if (c.content) content = *c.content;
    const std::string id = "m" + std::to_string(n++);
    ASSERT_TRUE(
        append_message(*store_, {.id = id, .session_id = "s", .role = c.role, .content = content})
            .has_value());
  }
  Peek peek(db_path_);
  // Row ids follow the order of insertion, so the result lines up with the order of cases.
  auto rows = peek.query("SELECT content, session_id, message_id FROM message_fts ORDER BY rowid");
  std::vector<Row> want;
  n = 0;
  for (const Case& c : cases) {
    std::string id = "m" + std::to_string(n++);
    if (c.indexed) want.push_back(Row{c.content, "s", id});
  }
  EXPECT_EQ(rows, want);
  // The filter applies to the search index only; every message is stored.
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM message"), std::to_string(std::size(cases)));
}

TEST_F(StoreTest, UnreadableMessageRowFailsTheWholeLoad) {
  ASSERT_TRUE(
      append_message(*store_, {.id = "ok", .session_id = "s", .role = "user", .content = "fine"})
          .has_value());
  Peek peek(db_path_);
  // A blob put into a TEXT column stays a blob in SQLite, so this row has a role that is not text.
  // The store cannot write such a row, hence the second connection.
  peek.exec(
      "INSERT INTO message (id, session_id, role, content, seq, created_at) "
      "VALUES ('bad', 's', x'6869', 'x', 2, 0)");
  auto r = load_messages(*store_, "s");
  // The good row is not returned on its own: a conversation with a silent hole would be worse than
  // an error.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("消息行读取失败: "));
}

// ---- sessions ----

TEST_F(StoreTest, SessionListTopTwentyActiveByUpdate) {
  EXPECT_TRUE(list_active_sessions(*store_)->empty());
  std::int64_t t = 1000;
  clock::ScopedWallClock ticking([&] { return t; });
  for (int i = 0; i < 25; ++i) {
    // Session i is updated at 1000 + i. The newest 20 of 25 are therefore s24 down to s5, and s0
    // to s4 fall off the end.
    t = 1000 + i;
    std::optional<std::string_view> parent;
    if (i % 5 == 0) parent = "p";  // sub-agent sessions are listed like any other
    ASSERT_TRUE(create_session(*store_, "s" + std::to_string(i), parent, "agent-x",
                               i % 2 ? std::optional<std::string_view>("/w") : std::nullopt)
                    .has_value());
  }
  auto list = list_active_sessions(*store_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ((*list)[0].id, "s24");
  EXPECT_EQ((*list)[19].id, "s5");
  EXPECT_EQ((*list)[0].updated_at, 1024);
  EXPECT_EQ((*list)[0].agent_id, "agent-x");
  EXPECT_EQ((*list)[0].work_dir, std::nullopt);
  EXPECT_EQ((*list)[1].work_dir, "/w");
  EXPECT_EQ((*list)[0].event_count, 0);

  // An event moves a session to the top and counts.
  t = 2000;
  // s0 was the oldest and not on the list. The event's refresh of updated_at is what brings it to
  // the top.
  ASSERT_TRUE(append_event(*store_, "s0", "t", "text", "{}").has_value());
  ASSERT_TRUE(append_event(*store_, "s0", "t", "text", "{}").has_value());
  ASSERT_TRUE(
      append_message(*store_, {.id = "m", .session_id = "s0", .role = "user", .content = "hi"})
          .has_value());
  list = list_active_sessions(*store_);
  EXPECT_EQ((*list)[0].id, "s0");
  // Two events were added and one message; messages are not part of the count.
  EXPECT_EQ((*list)[0].event_count, 2);
  EXPECT_EQ((*list)[0].updated_at, 2000);

  // A failed session drops out but keeps its rows.
  t = 3000;
  // The change of status also sets updated_at to 3000, so s0 would be first if the list did not
  // filter by status. 24 active sessions are left, enough to fill the 20 places.
  ASSERT_TRUE(set_session_status(*store_, "s0", "failed").has_value());
  list = list_active_sessions(*store_);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_TRUE(std::none_of(list->begin(), list->end(), [](auto& s) { return s.id == "s0"; }));
  Peek peek(db_path_);
  EXPECT_EQ(peek.query("SELECT status, updated_at FROM session WHERE id='s0'"),
            (std::vector<Row>{{"failed", "3000"}}));
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM event WHERE session_id='s0'"), "2");
  EXPECT_EQ(load_messages(*store_, "s0")->size(), 1u);
}

// The listing picks its 20 sessions before counting; it must give the rows of
// the one-step query, in its order, on stores with many equal update times.
TEST_F(StoreTest, SessionListMatchesTheOneStepQuery) {
  // The reference answer: it counts events for each session inside the query. It is run on the
  // same file through a separate connection.
  const char* one_step =
      "SELECT s.id, s.agent_id, s.work_dir, s.updated_at, (SELECT COUNT(*) FROM event WHERE "
      "session_id = s.id) as event_count FROM session s WHERE s.status = 'active' ORDER BY "
      "s.updated_at DESC LIMIT 20";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // Puts the seed in the failure message, so the failing data set can be told from the others.
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Both bounds are inclusive: pick(0, 4) can reach each of the five statuses.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const fs::path file = dir_.path() / ("random" + std::to_string(seed) + ".db");
    auto store = open_event_store(file);
    ASSERT_TRUE(store.has_value()) << store.error();
    Peek peek(file);
    // One transaction around all the inserts avoids a commit, and its disk work, for each row.
    peek.exec("BEGIN");
    // From no sessions at all to far more than the limit, so short, full and cut-off lists can all
    // come up.
    const int sessions = pick(0, 80);
    const char* statuses[] = {"active", "active", "active", "failed", "done"};
    for (int i = 0; i < sessions; ++i) {
      // Ids in random order, so insertion order and id order differ.
      const std::string id = fmt::format("s{:04}", pick(0, 9999)) + "-" + std::to_string(i);
      // Only seven update times for up to 80 sessions, so ties are common and often fall on the
      // cut at 20. The listing has to break them just as the reference query does.
      peek.exec(fmt::format(
          "INSERT INTO session (id, agent_id, work_dir, status, created_at, updated_at) VALUES "
          "('{}', 'a{}', {}, '{}', 0, {})",
          id, pick(0, 3), pick(0, 1) ? "'/w'" : "NULL", statuses[pick(0, 4)], pick(0, 6)));
      for (int e = pick(0, 5); e > 0; --e) {
        peek.exec(fmt::format(
            "INSERT INTO event (id, session_id, seq, turn_id, type, data, created_at) VALUES "
            "('{}-{}', '{}', {}, 't', 'text', '{{}}', 0)",
            id, e, id, e));
      }
    }
    // An event whose session does not exist. It must neither add a session to the list nor be
    // counted for another one.
    peek.exec("INSERT INTO event VALUES ('orphan', 'nobody', 1, 't', 'text', '{}', 0)");
    peek.exec("COMMIT");

    auto list = list_active_sessions(**store);
    ASSERT_TRUE(list.has_value()) << list.error();
    std::vector<Row> got;
    for (const SessionSummary& s : *list) {
      // The second connection returns every value as text, so the numbers are turned into text for
      // the comparison.
      got.push_back(Row{s.id, s.agent_id, s.work_dir, std::to_string(s.updated_at),
                        std::to_string(s.event_count)});
    }
    EXPECT_EQ(got, peek.query(one_step));
  }
}

TEST_F(StoreTest, SessionCreateAndStatusEdges) {
  clock::ScopedWallClock fixed([] { return std::int64_t{777}; });
  ASSERT_TRUE(create_session(*store_, "s", "parent", "agent", "/dir").has_value());
  Peek peek(db_path_);
  const std::vector<Row> row = {{"s", "parent", "agent", "/dir", "active", "777", "777"}};
  const char* select =
      "SELECT id, parent_id, agent_id, work_dir, status, created_at, updated_at "
      "FROM session";
  EXPECT_EQ(peek.query(select), row);

  // The repeated id is refused by the primary key, and the check below shows that the other agent
  // and the missing folder did not overwrite the first row.
  auto dup = create_session(*store_, "s", std::nullopt, "other", std::nullopt);
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error(), StartsWith("创建 session 失败: "));
  EXPECT_THAT(dup.error(), HasSubstr("UNIQUE"));
  EXPECT_EQ(peek.query(select), row);

  // Updating a session that does not exist changes no row and still counts as success.
  EXPECT_TRUE(set_session_status(*store_, "nobody", "failed").has_value());
  EXPECT_EQ(peek.query(select), row);

  // Only a missing row is made; an existing one stays as it is, whatever
  // its status.
  ASSERT_TRUE(set_session_status(*store_, "s", "failed").has_value());
  // Taken after the change to failed, so the comparison also shows that the status is not set back
  // to active.
  const auto kept = peek.query(select);
  auto again = create_session_if_missing(*store_, "s", std::nullopt, "other", std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The value tells whether a row was made: false for one that was there already, true for a new
  // one. Both are successes.
  EXPECT_FALSE(*again);
  EXPECT_EQ(peek.query(select), kept);
  auto made = create_session_if_missing(*store_, "t", std::nullopt, "agent", std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(peek.query(select + std::string(" WHERE id = 't'")),
            (std::vector<Row>{{"t", std::nullopt, "agent", std::nullopt, "active", "777", "777"}}));
}

TEST_F(StoreTest, DatabaseFailuresCarryEachOperationsText) {
  // The appends keep their statements prepared: those must fail alike.
  ASSERT_TRUE(append_event(*store_, "warm", "t", "text", "{}").has_value());
  ASSERT_TRUE(
      append_message(*store_, {.id = "w", .session_id = "warm", .role = "user", .content = "x"})
          .has_value());
  // Tables dropped behind the store's back: every statement now fails.
  Peek peek(db_path_);
  // When the schema changes, SQLite compiles a kept statement again at its next step. The
  // statements prepared by the warm-up therefore fail with the missing table as well.
  peek.exec(
      "DROP TABLE event; DROP TABLE message; DROP TABLE session; DROP TABLE recovery_anchor; "
      "DROP TABLE model_usage");
  // Turns a success into a marker text, so an operation that wrongly succeeds fails the prefix
  // check below and its error is not read.
  auto err = [](const auto& r) { return r.has_value() ? std::string("<ok>") : r.error(); };
  // The operations run here, while the table is being filled; the loop below only looks at the
  // texts they left. Each prefix names the operation that failed, and the two ways to create a
  // session share one.
  const std::pair<std::string, std::string> cases[] = {
      {err(append_event(*store_, "s", "t", "text", "{}")), "写入事件失败: "},
      {err(append_message(*store_, {.id = "m", .session_id = "s", .role = "user", .content = "x"})),
       "写入消息失败: "},
      {err(load_messages(*store_, "s")), "查询消息失败: "},
      {err(create_session(*store_, "s", std::nullopt, "a", std::nullopt)), "创建 session 失败: "},
      {err(create_session_if_missing(*store_, "s", std::nullopt, "a", std::nullopt)),
       "创建 session 失败: "},
      {err(set_session_status(*store_, "s", "failed")), "更新 session 状态失败: "},
      {err(list_active_sessions(*store_)), "查询可恢复会话失败: "},
      {err(create_recovery_anchor(*store_, "s", "t", "c", "read")), "创建锚点失败: "},
  };
  for (const auto& [error, prefix] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_THAT(error, StartsWith(prefix));
    EXPECT_THAT(error, HasSubstr("no such table"));
  }
  // The roll-up reports no database failure: zeros.
  auto sums = rollup_subagent_tokens(*store_, "c", "s", "t", "x");
  ASSERT_TRUE(sums.has_value()) << sums.error();
  EXPECT_EQ(sums->input_tokens + sums->duration_ms, 0);
  // The failed append must not leave a transcript line for an event that the database does not
  // have.
  EXPECT_FALSE(fs::exists(transcript("s")));
}

TEST_F(StoreTest, UnreadableSessionRowFailsTheWholeList) {
  ASSERT_TRUE(create_session(*store_, "good", std::nullopt, "a", std::nullopt).has_value());
  Peek peek(db_path_);
  // The schema allows a NULL agent_id, but the listing needs text there. The status is left out
  // and defaults to active, so the listing does pick up this row.
  peek.exec(
      "INSERT INTO session (id, agent_id, created_at, updated_at) VALUES ('bad', NULL, 0, 0)");
  auto r = list_active_sessions(*store_);
  // One unreadable row fails the listing as a whole, although the good session could have been
  // returned.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("会话行读取失败: "));
}

}  // namespace
}  // namespace fw
