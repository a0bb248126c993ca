// Event store costs against two bare baselines measured in the same run: a
// single-row INSERT prepared on every call, and the same work append_event
// does (next sequence number, row and session update in one transaction,
// transcript line) with statements prepared once, which shows whether the
// store keeps its statements. Then the two reads on a large store. Plain
// main: prints figures and ratios.
//   event_store_bench [appends] [sessions] [events_per_session]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/uuid.h"
#include "event_store/event_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, which wall clock changes don't move, and keeps fractions of a
// microsecond, so short operations can be summed without rounding each one.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Accepts the three success codes together so that one helper serves open, exec and prepare
// (SQLITE_OK) as well as step (SQLITE_ROW or SQLITE_DONE). Any other code prints the connection's
// latest error text and ends the program, so callers go on without testing the result.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Returns a connection the caller must close. The WAL mode is stored in the database file, but
// synchronous belongs to the connection, so it has to be set on each open. With WAL and NORMAL a
// commit does not wait for a disk sync; syncing happens around checkpoints.
sqlite3* open_bare(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
        "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  return db;
}

// One single-row INSERT, prepared each time as the store does.
void bare_insert(sqlite3* db, const char* sql, int n, const std::string& text) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare");
  // The id column is the table's primary key, so n must differ between calls on one file.
  std::string id = fmt::format("id-{}", n);
  // SQLITE_TRANSIENT makes SQLite copy the text. SQLITE_STATIC keeps only the pointer, which is
  // enough for the literals below because they live as long as the program.
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, "bench-session", -1, SQLITE_STATIC);
  // The sequence number comes from the loop counter (n = 0 gives 1), so this baseline pays for no
  // lookup of the highest one.
  sqlite3_bind_int64(st, 3, n + 1);
  sqlite3_bind_text(st, 4, "turn", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 5, "text", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 6, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 7, 1700000000000 + n);
  // No transaction is open here, so this step commits on its own and its time includes that
  // commit.
  check(sqlite3_step(st), db, "step");
  sqlite3_finalize(st);
}

// The work append_event does, done bare with statements prepared once: the
// next sequence number, the row and the session's update time in one write
// transaction, then the transcript line appended to the session's file.
class BareAppend {
 public:
  // The event and session tables must already exist, because preparing a statement resolves its
  // table and column names. The connection is borrowed: this class finalizes its statements but
  // does not close db.
  BareAppend(sqlite3* db, fs::path transcript) : db_(db), transcript_(std::move(transcript)) {
    prepare(&begin_, "BEGIN IMMEDIATE");
    prepare(&commit_, "COMMIT");
    prepare(&seq_, "SELECT COALESCE(MAX(seq), 0) + 1 FROM event WHERE session_id = ?1");
    prepare(&insert_,
            "INSERT INTO event (id, session_id, seq, turn_id, type, data, created_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    prepare(&touch_, "UPDATE session SET updated_at = ?1 WHERE id = ?2");
  }
  ~BareAppend() {
    for (sqlite3_stmt* st : {begin_, commit_, seq_, insert_, touch_}) sqlite3_finalize(st);
  }

  // Everything from BEGIN to COMMIT is one transaction, and the transcript line is written only
  // after the commit succeeds, so the file gets no line for a row that was not stored.
  void append(const char* session, const std::string& data, std::int64_t now) {
    const std::string id = fw::new_uuid_v4();
    // BEGIN IMMEDIATE takes the write lock before the highest number is read, so no other writer
    // can pick the same next number in between.
    step(begin_, "begin");
    sqlite3_bind_text(seq_, 1, session, -1, SQLITE_STATIC);
    // Stepped directly rather than through step(), which would reset the statement before its
    // column could be read. The aggregate yields one row even for a session without events: MAX is
    // NULL, COALESCE makes it 0, and the first number is 1.
    check(sqlite3_step(seq_), db_, "seq");
    const std::int64_t seq = sqlite3_column_int64(seq_, 0);
    sqlite3_reset(seq_);
    sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, session, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, seq);
    sqlite3_bind_text(insert_, 4, "turn", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 5, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 6, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 7, now);
    step(insert_, "insert");
    sqlite3_bind_int64(touch_, 1, now);
    sqlite3_bind_text(touch_, 2, session, -1, SQLITE_STATIC);
    step(touch_, "touch");
    step(commit_, "commit");
    // Carries the same values as the row just inserted, including the generated id and the
    // sequence number.
    fw::json line = {{"data", data},         {"id", id},         {"seq", seq},
                     {"sessionId", session}, {"timestamp", now}, {"turnId", "turn"},
                     {"type", "text"}};
    std::string text = fw::dump_json(line);
    text.push_back('\n');
    // Opened and closed on each append, so that cost is part of the measured time. O_CREAT makes
    // the file but not its directory, which must exist. O_APPEND puts each line at the current
    // end.
    const int fd = ::open(transcript_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The line and its line feed go out in one write, and a short write counts as a failure just
    // like an error.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::fprintf(stderr, "transcript: %s\n", std::strerror(errno));
      std::exit(1);
    }
    ::close(fd);
  }

 private:
  void prepare(sqlite3_stmt** st, const char* sql) {
    check(sqlite3_prepare_v2(db_, sql, -1, st, nullptr), db_, "prepare");
  }
  // Runs a statement that returns no row the caller needs. The reset makes it ready for its next
  // run, and clearing the bindings drops the pointers bound as SQLITE_STATIC, so none outlives the
  // append that supplied it.
  void step(sqlite3_stmt* st, const char* what) {
    check(sqlite3_step(st), db_, what);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

  sqlite3* db_;
  fs::path transcript_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* seq_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* touch_ = nullptr;
};

// Hands back a shared pointer, so a caller that only wants the file and its schema created can
// drop it at once with reset().
std::shared_ptr<fw::EventStore> open_or_die(const fs::path& file) {
  auto s = fw::open_event_store(file);
  if (!s) {
    std::fprintf(stderr, "open_event_store: %s\n", s.error().c_str());
    std::exit(1);
  }
  return *s;
}

// Runs the five operations in turn within each pass of one loop and sums their times separately,
// all with the same payload.
void small_writes(const fs::path& dir, int n) {
  const std::string data =
      R"({"content":"这是一段流式输出的文本，带一些 English words 和数字 12345，长度接近一条真实的记录。"})";
  const char* event_sql =
      "INSERT INTO event (id, session_id, seq, turn_id, type, data, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7)";

  // SQLite creates a missing database file but not a missing directory.
  fs::create_directories(dir / "bare");
  sqlite3* bare = open_bare(dir / "bare" / "bare.db");
  // Each insert here maintains the table and two indexes: the one SQLite makes for the text
  // primary key and the explicit one on session and sequence number.
  check(sqlite3_exec(bare,
                     "CREATE TABLE event (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq "
                     "INTEGER NOT NULL, turn_id TEXT NOT NULL, type TEXT NOT NULL, data TEXT NOT "
                     "NULL, created_at INTEGER NOT NULL); CREATE INDEX idx_event_session_seq ON "
                     "event(session_id, seq);",
                     nullptr, nullptr, nullptr),
        bare, "schema");

  // Events and messages each get a store file of their own, so each figure
  // carries its own share of the journal's checkpoints, as the bare file does.
  auto open_store = [&](const char* name) {
    fs::create_directories(dir / name);
    auto store = open_or_die(dir / name / "events.db");
    // The session row comes first, so that the update of its time in BareAppend finds a row to
    // change.
    if (!fw::create_session(*store, "bench-session", std::nullopt, "agent", std::nullopt)) {
      std::exit(1);
    }
    return store;
  };
  auto events = open_store("events");
  auto messages = open_store("messages");
  auto tool_messages = open_store("tool-messages");
  // The same work as append_event, bare, on a file with the store's schema.
  open_store("same").reset();
  // The store handle was dropped just above, leaving a file with the schema and the session row
  // for the bare connection to work on.
  sqlite3* same_db = open_bare(dir / "same" / "events.db");
  BareAppend same(same_db, dir / "same" / "transcripts" / "bench-session.jsonl");

  // Interleave them so disk and cache conditions are shared.
  double bare_us = 0, same_us = 0, event_us = 0, message_us = 0, tool_us = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    bare_insert(bare, event_sql, i, data);
    bare_us += micros_since(t0);

    t0 = Clock::now();
    same.append("bench-session", data, 1700000000000 + i);
    same_us += micros_since(t0);

    t0 = Clock::now();
    if (!fw::append_event(*events, "bench-session", "turn", "text", data)) std::exit(1);
    event_us += micros_since(t0);

    t0 = Clock::now();
    // Built inside the timed span, so formatting the id counts towards the message figure. The
    // tool message below reuses it outside its own span; the two go to separate store files, so
    // the ids don't meet.
    const std::string id = fmt::format("m-{}", i);
    if (!fw::append_message(*messages, {.id = id,
                                        .session_id = "bench-session",
                                        .role = i % 2 ? "assistant" : "user",
                                        .content = data})) {
      std::exit(1);
    }
    message_us += micros_since(t0);

    // A tool result gets no full-text row: the message row alone.
    t0 = Clock::now();
    if (!fw::append_message(*tool_messages, {.id = id,
                                             .session_id = "bench-session",
                                             .role = "tool",
                                             .content = data,
                                             .tool_call_id = "call_1"})) {
      std::exit(1);
    }
    tool_us += micros_since(t0);
  }
  sqlite3_close(bare);
  sqlite3_close(same_db);

  std::printf("small writes, %d each (interleaved)\n", n);
  std::printf("  bare single-row INSERT, prepared per call   %8.2f us/op\n", bare_us / n);
  std::printf("  the same work bare, statements kept         %8.2f us/op\n", same_us / n);
  std::printf(
      "    (sequence number, row and session update in one transaction, transcript line)\n");
  // Both sums cover n operations, so dividing them gives the ratio of the averages. With n = 5000,
  // 60,000 us against 50,000 us prints 12.00 us/op and a ratio of 1.20x.
  std::printf(
      "  append_event (row + line)    %8.2f us/op   ratio %.2fx to the bare INSERT, "
      "%.2fx to the same work bare (target <= 1.2x)\n",
      event_us / n, event_us / bare_us, event_us / same_us);
  std::printf("  append_message (row + fts)   %8.2f us/op   ratio %.2fx\n", message_us / n,
              message_us / bare_us);
  std::printf("  append_message (tool, row)   %8.2f us/op   ratio %.2fx\n", tool_us / n,
              tool_us / bare_us);
}

// Builds the large store directly in one transaction (the store's own appends
// would take minutes for a million rows), then times the two reads.
void large_reads(const fs::path& dir, int sessions, int events_per_session) {
  fs::create_directories(dir / "large");
  const fs::path file = dir / "large" / "events.db";
  // Opening creates the tables, and the handle is released before the bare connection starts its
  // long write transaction.
  open_or_die(file).reset();  // the schema

  auto t0 = Clock::now();
  sqlite3* db = open_bare(file);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ses = nullptr;
  sqlite3_stmt* ev = nullptr;
  sqlite3_stmt* msg = nullptr;
  // ?3 appears twice, so a session's creation and update times are equal.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO session (id, agent_id, status, created_at, updated_at) "
                           "VALUES (?1, 'agent', ?2, ?3, ?3)",
                           -1, &ses, nullptr),
        db, "prepare session");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO event (id, session_id, seq, turn_id, type, data, "
                           "created_at) VALUES (?1, ?2, ?3, 'turn', 'text', ?4, ?5)",
                           -1, &ev, nullptr),
        db, "prepare event");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO message (id, session_id, role, content, seq, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &msg, nullptr),
        db, "prepare message");
  // Declared outside the loops and never changed, so it can be bound as SQLITE_STATIC without a
  // copy per row.
  const std::string data = R"({"content":"一段历史文本 with some words"})";
  constexpr int kMessagesPerSession = 10;
  constexpr int kBigSessionMessages = 10000;
  std::int64_t total_events = 0;
  // With the default 10,000 sessions of 100 events this writes 1,000,000 events and 109,990
  // messages: 10,000 for session 0 and 10 for each of the other 9,999.
  for (int s = 0; s < sessions; ++s) {
    // The zero padding fixes the names the reads below ask for: s = 0 gives "session-00000" and s
    // = 5000 gives "session-05000".
    std::string sid = fmt::format("session-{:05}", s);
    sqlite3_bind_text(ses, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    // Sessions 9, 19, 29 and so on are failed, so 9,000 of 10,000 stay active and the status
    // filter has rows to reject.
    sqlite3_bind_text(ses, 2, s % 10 == 9 ? "failed" : "active", -1, SQLITE_STATIC);
    // One millisecond apart, so no two sessions tie when sorted by update time.
    sqlite3_bind_int64(ses, 3, 1700000000000 + s);
    check(sqlite3_step(ses), db, "session");
    // A reset keeps the bindings, which is fine because all parameters are bound again for the
    // next row. The same holds for the two inner loops.
    sqlite3_reset(ses);
    for (int e = 0; e < events_per_session; ++e) {
      std::string eid = fmt::format("{}-e{}", sid, e);
      sqlite3_bind_text(ev, 1, eid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ev, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ev, 3, e + 1);
      sqlite3_bind_text(ev, 4, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
      // Events of one session share a timestamp; only seq tells their order.
      sqlite3_bind_int64(ev, 5, 1700000000000 + s);
      check(sqlite3_step(ev), db, "event");
      sqlite3_reset(ev);
      ++total_events;
    }
    const int messages = s == 0 ? kBigSessionMessages : kMessagesPerSession;
    for (int m = 0; m < messages; ++m) {
      std::string mid = fmt::format("{}-m{}", sid, m);
      sqlite3_bind_text(msg, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg, 3, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(msg, 4, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_int64(msg, 5, m + 1);
      sqlite3_bind_int64(msg, 6, 1700000000000 + s);
      check(sqlite3_step(msg), db, "message");
      sqlite3_reset(msg);
    }
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has prepared
  // statements.
  sqlite3_finalize(ses);
  sqlite3_finalize(ev);
  sqlite3_finalize(msg);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  std::printf("large store: %d sessions, %lld events (built in %.1f s)\n", sessions,
              static_cast<long long>(total_events), micros_since(t0) / 1e6);

  auto store = open_or_die(file);
  // Returns milliseconds per run, leaving the warming call out: 20 runs in 50,000 us are 2,500 us
  // each, so 2.5. runs must be above zero.
  auto time_op = [](int runs, auto&& op) {
    op();  // warm the page cache once
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i) op();
    return micros_since(start) / runs / 1000.0;
  };
  std::size_t listed = 0;
  double list_ms = time_op(20, [&] {
    auto r = fw::list_active_sessions(*store);
    if (!r) std::exit(1);
    listed = r->size();
  });
  // Baseline: the one-step query that counts every active session's events
  // before keeping 20, on a bare connection to the same file.
  sqlite3* bare = open_bare(file);
  double one_step_ms = time_op(20, [&] {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(bare,
                             "SELECT s.id, s.agent_id, s.work_dir, s.updated_at, (SELECT COUNT(*) "
                             "FROM event WHERE session_id = s.id) as event_count FROM session s "
                             "WHERE s.status = 'active' ORDER BY s.updated_at DESC LIMIT 20",
                             -1, &st, nullptr),
          bare, "prepare list");
    // The rows are discarded, but stepping to the end is what makes SQLite do the work being
    // timed. Prepare and finalize fall inside the timed call too.
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  });
  sqlite3_close(bare);
  std::size_t small_count = 0, big_count = 0;
  double load_small_ms = time_op(200, [&] {
    // Picks the middle session, which holds 10 messages as long as there are at least two
    // sessions; with one, the index is 0 and this is the big session.
    auto r = fw::load_messages(*store, fmt::format("session-{:05}", sessions / 2));
    if (!r) std::exit(1);
    small_count = r->size();
  });
  double load_big_ms = time_op(20, [&] {
    auto r = fw::load_messages(*store, "session-00000");
    if (!r) std::exit(1);
    big_count = r->size();
  });
  std::printf("  one-step listing query (baseline)    %8.3f ms\n", one_step_ms);
  // A ratio below 1 means the store's listing is faster than the one-step query; 2 ms against 100
  // ms prints 0.020x.
  std::printf("  list_active_sessions (%zu listed)    %8.3f ms   ratio %.3fx\n", listed, list_ms,
              list_ms / one_step_ms);
  std::printf("  load_messages (%5zu messages)       %8.3f ms\n", small_count, load_small_ms);
  std::printf("  load_messages (%5zu messages)       %8.3f ms\n", big_count, load_big_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional, so setting the events per session means giving the two before it as
  // well.
  const int appends = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int events_per_session = argc > 3 ? std::atoi(argv[3]) : 100;

  std::string tmpl = (fs::temp_directory_path() / "fw-store-bench-XXXXXX").string();
  // mkdtemp creates the directory and overwrites the six X characters in tmpl, so the path may be
  // copied into dir only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;

  small_writes(dir, appends);
  large_reads(dir, sessions, events_per_session);

  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up leaves the exit status at 0 once the
  // figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
