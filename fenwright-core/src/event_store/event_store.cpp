/*
 * Stores sessions, numbered events, messages, usage rows and recovery anchors in one SQLite
 * database, with a JSON-lines copy of the events beside it. Opening prepares the connection, the
 * schema and the transcripts folder, then hands all three to a shared store object. After that an
 * operation reaches the connection through Access::run, which holds the store's mutex and the
 * broken flag. The session, event, message and anchor calls report failures as text, while the
 * usage calls drop theirs so that bookkeeping cannot stop a turn. Closing marks the store as
 * broken, so a later operation gets a refusal instead of a null connection.
 */
#include "event_store/event_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturate.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "event_store/sqlite.h"

namespace fw {
namespace {

// The store's texts ("{}" filled in order): its error texts reach the user
// as they are, its log lines go to the event store's target.
constexpr std::string_view kLockFailed = "DB 锁失败: {}";
// Used when the escaping exception carries no text. Like the next one, it becomes the store's
// broken reason, and fail_locked puts kLockFailed in front of it before a caller sees it.
constexpr std::string_view kPoisonedLock = "poisoned lock: an operation failed while holding it";
constexpr std::string_view kPoisonedLockBecause =
    "poisoned lock: an operation failed while holding it ({})";
constexpr std::string_view kOpenFailed = "打开 agent.db 失败: {}";
constexpr std::string_view kCloseFailed = "关闭 agent.db 失败: {}";
constexpr std::string_view kPathHasNul = "path contains a NUL character";
constexpr std::string_view kWalFailed = "设置 WAL 失败: {}";
constexpr std::string_view kSchemaFailed = "初始化 schema 失败: {}";
constexpr std::string_view kTranscriptsFolderFailed = "创建 transcripts 目录失败: {}";
constexpr std::string_view kEventWriteFailed = "写入事件失败: {}";
constexpr std::string_view kMessageWriteFailed = "写入消息失败: {}";
// Message reads have three texts, one for each stage at which rows_failed can find that a query
// stopped: prepare, bind and row. The session list has its own three further down.
constexpr std::string_view kMessageQueryFailed = "查询消息失败: {}";
constexpr std::string_view kMessageReadFailed = "读取消息失败: {}";
constexpr std::string_view kMessageRowFailed = "消息行读取失败: {}";
constexpr std::string_view kSessionCreateFailed = "创建 session 失败: {}";
constexpr std::string_view kSessionStatusFailed = "更新 session 状态失败: {}";
constexpr std::string_view kSessionQueryFailed = "查询可恢复会话失败: {}";
constexpr std::string_view kSessionListFailed = "读取会话列表失败: {}";
constexpr std::string_view kSessionRowFailed = "会话行读取失败: {}";
constexpr std::string_view kAnchorFailed = "创建锚点失败: {}";
constexpr std::string_view kLogTranscriptSkipped =
    "[event_store] transcript skipped: session id {} is not of the store's form";
constexpr std::string_view kLogAnchorMade =
    "[event_store] 恢复锚点已创建: session={} tool={} seq={}";
// The seven braces are filled by position: label, parent session, parent turn, input, output,
// reasoning, number of rows summed. A change of order here needs the same change in
// rollup_subagent_tokens.
constexpr std::string_view kLogRollup =
    "[event_store] 子 agent token 归集: {} → 父 session={} turn={} | in={} out={} reason={} ({} "
    "次模型请求)";

// Run at each open, so each statement must be harmless when its table already exists. IF NOT
// EXISTS also means that a column added to a CREATE TABLE here does not reach a database made
// earlier. No table declares a foreign key, so an event or message can be stored for a session
// that has no row. The indexes on (session_id, seq) are not unique: distinct numbers depend on how
// the appends pick them.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS session (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  agent_id TEXT,
  work_dir TEXT,
  status TEXT DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS event (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  turn_id TEXT NOT NULL,
  type TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_event_session_seq ON event(session_id, seq);
CREATE TABLE IF NOT EXISTS recovery_anchor (
  anchor_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  tool_name TEXT,
  committed_seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_anchor_session ON recovery_anchor(session_id, created_at);
CREATE TABLE IF NOT EXISTS message (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT,
  tool_calls TEXT,
  tool_call_id TEXT,
  reasoning TEXT,
  seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_msg_session_seq ON message(session_id, seq);
CREATE TABLE IF NOT EXISTS todo (
  session_id TEXT NOT NULL,
  content TEXT NOT NULL,
  status TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY(session_id, position)
);
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5(
  content,
  session_id UNINDEXED,
  message_id UNINDEXED,
  tokenize='unicode61'
);
CREATE TABLE IF NOT EXISTS feedback (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL,
  turn_id TEXT,
  rating TEXT NOT NULL,
  reason_categories TEXT,
  user_detail TEXT,
  attribution_status TEXT DEFAULT 'pending',
  attribution_json TEXT,
  analyzed_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_session ON feedback(session_id, created_at);
CREATE TABLE IF NOT EXISTS turn_usage (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  status TEXT NOT NULL,
  cancelled_by_user INTEGER DEFAULT 0,
  model_request_count INTEGER DEFAULT 0,
  tool_call_count INTEGER DEFAULT 0,
  tool_error_count INTEGER DEFAULT 0,
  time_to_first_token_ms INTEGER,
  duration_ms INTEGER,
  error_type TEXT,
  started_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_turn_session ON turn_usage(session_id, started_at);
CREATE TABLE IF NOT EXISTS model_usage (
  id TEXT PRIMARY KEY,
  turn_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  attempt_index INTEGER DEFAULT 0,
  model TEXT,
  status TEXT NOT NULL,
  cancelled_by_user INTEGER DEFAULT 0,
  retryable INTEGER,
  time_to_first_token_ms INTEGER,
  duration_ms INTEGER,
  input_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  reasoning_tokens INTEGER DEFAULT 0,
  finish_reason TEXT,
  error_type TEXT,
  started_at INTEGER NOT NULL,
  first_token_at INTEGER,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_model_turn ON model_usage(turn_id, attempt_index);
CREATE TABLE IF NOT EXISTS tool_usage (
  id TEXT PRIMARY KEY,
  turn_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  status TEXT NOT NULL,
  time_to_first_output_ms INTEGER,
  duration_ms INTEGER,
  output_bytes INTEGER DEFAULT 0,
  retry_count INTEGER DEFAULT 0,
  error_type TEXT,
  started_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_tool_turn ON tool_usage(turn_id, started_at);
)sql";

// Store times never precede 1970.
std::int64_t store_now() {
  // The explicit type is needed because the literal 0 is an int and std::max wants both arguments
  // alike. A clock reading of -5 is stored as 0, a value the duration code treats as no start
  // time.
  return std::max<std::int64_t>(0, clock::now_millis());
}

std::string lock_failed(const std::string& reason) {
  return fmt::format(kLockFailed, reason);
}

// The next number of a per-session sequence; 1 when the query fails.
std::int64_t next_seq(std::expected<sql::Stmt, std::string> stmt, std::string_view session_id) {
  // Binds the session id as ?1, so a statement passed in must use that parameter for it and return
  // the number in its first column.
  return sql::first_int(std::move(stmt), [&](sql::Stmt& s) { s.bind_text(1, session_id); })
      .value_or(1);
}

// started_at of a usage row; 0 when the query fails or finds no row.
std::int64_t started_at_of(sqlite3* db, std::string_view sql, std::string_view id) {
  // Returning 0 for both a failure and a missing row lets the finish functions test one value,
  // started >= 1, before they subtract.
  return sql::first_int(sql::Stmt::prepare(db, sql), [&](sql::Stmt& s) { s.bind_text(1, id); })
      .value_or(0);
}

// A failed read of rows in the query's own words for the stage it stopped at.
using StoreText = fmt::format_string<const std::string&>;
// StoreText is a checked format string, so a text that does not fit exactly this kind of argument
// is refused when compiled. The order of the three texts matters, since they share a type and a
// swap would go unnoticed.
std::string rows_failed(const sql::RowsError& e, StoreText prepare, StoreText bind, StoreText row) {
  switch (e.stage) {
    case sql::RowsError::Stage::Prepare:
      return fmt::format(prepare, e.text);
    case sql::RowsError::Stage::Bind:
      return fmt::format(bind, e.text);
    // Leaves the switch for the return below it, so the function has a result on every path
    // without a default label that would hide a newly added stage.
    case sql::RowsError::Stage::Row:
      break;
  }
  return fmt::format(row, e.text);
}

}  // namespace

// The one way into a store's connection. Runs `body` under the lock; a broken
// store short-circuits to `on_broken`. An exception escaping `body` while the
// lock is held breaks the store, since the operation may have stopped between
// its statements; it is turned into `on_broken` rather than crossing the
// module boundary.
struct EventStore::Access {
  // As a nested struct, Access has the class's own access rights, which std::make_shared would not
  // have, so new is written out. The new store takes over the connection.
  static std::shared_ptr<EventStore> make(sqlite3* conn, std::filesystem::path dir) {
    return std::shared_ptr<EventStore>(new EventStore(conn, std::move(dir)));
  }

  // Only under the lock, from inside run()'s body.
  static sql::StmtCache& stmts(EventStore& s) { return *s.stmts_; }

  // Checkpoints and closes the connection under the lock; the store then
  // refuses as a broken one does.
  static std::expected<void, std::string> close(EventStore& s) {
    // Takes the lock directly instead of going through run, which would turn away a broken store:
    // a store broken by an exception must still be able to release its connection.
    std::lock_guard<std::mutex> lock(s.mu_);
    // A second close finds no connection and succeeds without doing anything.
    if (s.conn_ == nullptr) return {};
    std::string failed;
    // Copies what the write-ahead log holds into the database file and cuts the log to zero
    // length. A failure is only noted here, because the connection has to be closed in either
    // case.
    const int ckpt =
        sqlite3_wal_checkpoint_v2(s.conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (ckpt != SQLITE_OK) failed = sql::last_error(s.conn_);
    s.stmts_.reset();  // its statements go before the connection
    const int rc = sqlite3_close_v2(s.conn_);
    // The checkpoint's error came first and is kept over this one. The text is made from the
    // result code, since the handle can no longer be asked after a close.
    if (rc != SQLITE_OK && failed.empty()) failed = sqlite3_errstr(rc);
    s.conn_ = nullptr;
    // Set together with the null connection, under the same lock, so run refuses before it could
    // pass the null on to a body.
    s.broken_ = true;
    s.broken_reason_ = std::string(kStoreClosed);
    if (!failed.empty()) return std::unexpected(fmt::format(kCloseFailed, failed));
    return {};
  }

  // The result type is the body's own, so on_broken must return something convertible to it. A
  // body that returns an ordinary error does not break the store; only an exception does. The body
  // must not call another function of the same store, because the mutex is not recursive and the
  // thread would wait on itself.
  template <typename OnBroken, typename Body>
  static auto run(EventStore& s, OnBroken&& on_broken, Body&& body) -> decltype(body(s.conn_)) {
    std::lock_guard<std::mutex> lock(s.mu_);
    // Checked after locking, since another thread may have broken or closed the store while this
    // one waited.
    if (s.broken_) return on_broken(s.broken_reason_);
    try {
      // When the body throws, its locals, such as an open WriteTransaction, are destroyed before a
      // handler below runs, and the lock is still held then. The next thread therefore sees the
      // broken flag already set.
      return body(s.conn_);
    } catch (const std::exception& e) {
      s.broken_ = true;
      s.broken_reason_ = fmt::format(kPoisonedLockBecause, e.what());
    } catch (...) {
      s.broken_ = true;
      s.broken_reason_ = std::string(kPoisonedLock);
    }
    // The call that broke the store gets the same answer as those that come after it, with the
    // reason just recorded.
    return on_broken(s.broken_reason_);
  }
};

namespace {

// Builds the on_broken callback for operations that return std::expected<T>. T is given by hand
// because nothing in the call lets it be deduced. For a closed store the caller sees the
// kLockFailed text followed by kStoreClosed.
template <typename T>
auto fail_locked() {
  return [](const std::string& reason) -> std::expected<T, std::string> {
    return std::unexpected(lock_failed(reason));
  };
}

// The on_broken callback of the usage functions, which return void: on a broken or closed store
// they do nothing and say nothing.
constexpr auto kSilently = [](const std::string&) {};

}  // namespace

// The statement cache and the store hold the same connection, and the store is the one that closes
// it. The cache must therefore be gone before the close, here as in Access::close.
EventStore::EventStore(sqlite3* conn, std::filesystem::path transcripts_dir)
    : conn_(conn),
      stmts_(std::make_unique<sql::StmtCache>(conn)),
      transcripts_dir_(std::move(transcripts_dir)) {}

// Takes no lock, because the last shared_ptr is gone by now and no other thread may still be using
// the store. After an explicit close both members are already null and nothing is left to do.
EventStore::~EventStore() {
  stmts_.reset();  // its statements go before the connection
  if (conn_ != nullptr) sqlite3_close_v2(conn_);
}

// ---- opening ----

std::expected<std::shared_ptr<EventStore>, std::string> open_event_store(
    const std::filesystem::path& path) {
  // Forwards with default settings, so both overloads open a store in the same way.
  return open_event_store(path, EventStoreSettings{});
}

std::expected<std::shared_ptr<EventStore>, std::string> open_event_store(
    const std::filesystem::path& path, const EventStoreSettings& settings) {
  const std::string& native = path.native();
  // c_str() ends at the first NUL, so a path "a\0b" would quietly open a file named "a". Refusing
  // it here keeps the opened file the one that was asked for.
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format(kOpenFailed, kPathHasNul));
  }

  // Conversations are private: a missing file is made owner-only before
  // SQLite opens it, and SQLite gives its -wal and -shm the file's mode. An
  // existing file is not opened here: closing a second descriptor of it
  // would drop the locks another connection of this process holds. A name
  // that begins "file:" is a URI to SQLite, not a path.
  if (!native.starts_with("file:")) {
    // O_EXCL makes the call fail when the name exists, which is how an existing file is left
    // alone. The umask can only take bits away from 0600, so group and others get no access.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // on a failure SQLite's own open reports
  }

  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never use it at
  // once. Once the store exists, its mutex sees to that. OPEN_URI is what gives names beginning
  // "file:" their special meaning.
  int rc = sqlite3_open_v2(
      native.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owns the connection until the store takes it; closes it on every failure.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> conn(raw, &sqlite3_close_v2);
  // A failed open normally still yields a handle, which holds the message and has to be closed.
  // The text is built before conn goes out of scope and closes it.
  if (rc != SQLITE_OK) {
    return std::unexpected(fmt::format(kOpenFailed, sql::last_error(raw)));
  }
  // A file or folder the user cannot write is opened read-only without an
  // error: reads would work and every write would fail. Such a store is no
  // store, so the caller takes its fallback as for any other failed open.
  if (sqlite3_db_readonly(conn.get(), "main") != 0) {
    return std::unexpected(fmt::format(kOpenFailed, sqlite3_errstr(SQLITE_READONLY)));
  }
  // SQLite takes the timeout as an int. A setting of 3,000,000,000 ms becomes 2,147,483,647, and a
  // negative one becomes 0, which means not waiting at all. It is set before the statements below
  // so that they too wait when another connection holds the file.
  auto timeout_ms = std::clamp<std::int64_t>(settings.busy_timeout.count(), 0, INT32_MAX);
  sqlite3_busy_timeout(conn.get(), static_cast<int>(timeout_ms));

  // With a write-ahead log, readers can go on while one connection writes. The log mode stays with
  // the file, but synchronous belongs to the connection and has to be set at each open. NORMAL
  // syncs less often than FULL: a power cut may lose the latest commits but does not corrupt the
  // database.
  if (auto r = sql::exec_batch(conn.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      !r) {
    return std::unexpected(fmt::format(kWalFailed, r.error()));
  }
  // Comes after the switch to the log, because the journal mode cannot be changed within a
  // transaction and the tables are then already written in the new mode.
  if (auto r = sql::exec_batch(conn.get(), kSchema); !r) {
    return std::unexpected(fmt::format(kSchemaFailed, r.error()));
  }

  // A bare "agent.db" has an empty parent path and gives "./transcripts", while "/data/agent.db"
  // gives "/data/transcripts".
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path transcripts = folder / "transcripts";
  // The last step that can report an error. It comes before the store is made, so a failure leaves
  // only the connection to clean up, and conn closes it.
  if (auto made = fs::create_private_folders(transcripts); !made) {
    return std::unexpected(fmt::format(kTranscriptsFolderFailed, fs::errno_text(made.error())));
  }

  // release() gives up ownership, so the connection is not closed at the end of this function but
  // by the store.
  return EventStore::Access::make(conn.release(), std::move(transcripts));
}

// ---- events and transcripts ----

bool is_transcript_safe_session_id(std::string_view id) {
  // Keeps the id usable as a file name: 64 bytes pass and 65 do not. A 36-character UUID fits
  // easily.
  if (id.empty() || id.size() > 64) return false;
  // Neither a dot nor a slash is in the set, so an id such as "../x" cannot lead out of the
  // transcripts folder. The ranges are spelled out because std::isalnum depends on the locale.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Stores one event under the session's next number, then copies it to the session's transcript.
// The row decides success: the caller gets the id and number once the commit has worked, whatever
// becomes of the copy.
std::expected<AppendedEvent, std::string> append_event(EventStore& store,
                                                       std::string_view session_id,
                                                       std::string_view turn_id,
                                                       std::string_view type,
                                                       std::string_view data) {
  // The id and time are taken before the lock, so the wait for other threads is not counted. Two
  // threads may then get the lock in the other order, and a higher seq can carry an earlier
  // created_at. Sort by seq, not by time.
  std::string id = new_uuid_v4();
  const std::int64_t created_at = store_now();
  return EventStore::Access::run(
      store, fail_locked<AppendedEvent>(),
      [&](sqlite3*) -> std::expected<AppendedEvent, std::string> {
        sql::StmtCache& db = EventStore::Access::stmts(store);
        // The highest number is read and the new row inserted in one transaction, so that another
        // connection cannot take the same number in between. The store's mutex only holds back
        // threads that use this store.
        sql::WriteTransaction tx(db);
        // With a highest stored number of 7 the new event gets 8. Without events MAX is NULL,
        // COALESCE makes it 0 and the first event gets 1.
        const std::int64_t seq = next_seq(
            db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM event WHERE session_id = ?1"),
            session_id);
        // A lambda because the insert may have to run twice. The second run uses the same id and
        // seq, which the primary key accepts only because the first row was rolled back with its
        // transaction.
        auto insert = [&] {
          return sql::run(db,
                          "INSERT INTO event (id, session_id, seq, turn_id, type, data, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          [&](sql::Stmt& s) {
                            s.bind_text(1, id)
                                .bind_text(2, session_id)
                                .bind_int(3, seq)
                                .bind_text(4, turn_id)
                                .bind_text(5, type)
                                .bind_text(6, data)
                                .bind_int(7, created_at);
                          });
        };
        auto write_failed = [](const std::string& e) {
          return std::unexpected(fmt::format(kEventWriteFailed, e));
        };
        if (auto r = insert(); !r) return write_failed(r.error());

        // Moves the session up in list_active_sessions, which sorts by updated_at. A session id
        // without a row matches nothing, which SQLite does not count as an error.
        auto refreshed =
            sql::run(db, "UPDATE session SET updated_at = ?1 WHERE id = ?2",
                     [&](sql::Stmt& s) { s.bind_int(1, created_at).bind_text(2, session_id); });
        // A failed refresh is ignored, but one that took the transaction down
        // took the event row with it: store the event on its own.
        if (!refreshed && tx.lost()) {
          if (auto r = insert(); !r) return write_failed(r.error());
        }
        // The transcript is written only after this has succeeded, so it gets no line for an event
        // whose commit failed.
        if (auto r = tx.commit(); !r) return write_failed(r.error());

        // The lock is still held while the line is appended, so lines written through this store
        // follow the order of seq.
        if (!is_transcript_safe_session_id(session_id)) {
          // The id would become a file name; keep the row, skip the line.
          log::warn(log::kEventStore, kLogTranscriptSkipped,
                    dump_json(json(std::string(utf8::cut_bytes(session_id, 80)))));
        } else {
          json line = {{"data", std::string(data)},
                       {"id", id},
                       {"seq", seq},
                       {"sessionId", std::string(session_id)},
                       {"timestamp", created_at},
                       {"turnId", std::string(turn_id)},
                       {"type", std::string(type)}};
          std::string text = dump_json(line);
          // Ends the record: a .jsonl file holds one JSON value per line, and the next append
          // starts right after this.
          text.push_back('\n');
          std::string file_name(session_id);
          file_name += ".jsonl";
          // The transcript is a copy: a failed append leaves the stored event as it is.
          (void)fs::append_to_file(store.transcripts_dir() / file_name, text, 0600);
        }
        // The id can be moved out only here, since both inserts and the transcript line needed it.
        return AppendedEvent{std::move(id), seq};
      });
}

// ---- messages ----

std::expected<std::int64_t, std::string> append_message(EventStore& store, const NewMessage& m) {
  // The message's id comes from the caller, unlike an event's, so an id that is already stored
  // makes the insert fail on the primary key.
  const std::int64_t created_at = store_now();
  return EventStore::Access::run(
      store, fail_locked<std::int64_t>(),
      [&](sqlite3*) -> std::expected<std::int64_t, std::string> {
        sql::StmtCache& db = EventStore::Access::stmts(store);
        sql::WriteTransaction tx(db);
        // Messages are numbered apart from events: a session whose last event is 40 and last
        // message 5 gives the next message 6.
        const std::int64_t seq = next_seq(
            db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM message WHERE session_id = ?1"),
            m.session_id);
        // Kept as a lambda for the same reason as in append_event: a lost transaction makes a
        // second run necessary, with the number already chosen.
        auto insert = [&] {
          return sql::run(db,
                          "INSERT INTO message (id, session_id, role, content, tool_calls, "
                          "tool_call_id, reasoning, seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                          "?6, ?7, ?8, ?9)",
                          [&](sql::Stmt& s) {
                            s.bind_text(1, m.id)
                                .bind_text(2, m.session_id)
                                .bind_text(3, m.role)
                                .bind_opt_text(4, m.content)
                                .bind_opt_text(5, m.tool_calls)
                                .bind_opt_text(6, m.tool_call_id)
                                .bind_opt_text(7, m.reasoning)
                                .bind_int(8, seq)
                                .bind_int(9, created_at);
                          });
        };
        auto write_failed = [](const std::string& e) {
          return std::unexpected(fmt::format(kMessageWriteFailed, e));
        };
        if (auto r = insert(); !r) return write_failed(r.error());

        const bool indexed_role = m.role == "user" || m.role == "assistant";
        // Other roles, such as a tool's output, are stored but not indexed. The same goes for
        // messages without content, for instance an assistant message that holds only tool calls,
        // and for blank text. The content is indexed as it came, not trimmed.
        if (indexed_role && m.content && !utf8::trim(*m.content).empty()) {
          // No trigger ties the index to the message table, so this insert is what makes a message
          // searchable. message_id leads from a hit back to its row.
          auto indexed = sql::run(
              db, "INSERT INTO message_fts (content, session_id, message_id) VALUES (?1, ?2, ?3)",
              [&](sql::Stmt& s) {
                s.bind_text(1, *m.content).bind_text(2, m.session_id).bind_text(3, m.id);
              });
          // Unindexed is fine; a failure that took the transaction down took
          // the message with it: store the message on its own.
          if (!indexed && tx.lost()) {
            if (auto r = insert(); !r) return write_failed(r.error());
          }
        }
        if (auto r = tx.commit(); !r) return write_failed(r.error());
        return seq;
      });
}

// Returns the session's messages in the order they were appended. A session without messages,
// known or not, gives an empty list rather than an error.
std::expected<std::vector<StoredMessage>, std::string> load_messages(EventStore& store,
                                                                     std::string_view session_id) {
  using Result = std::expected<std::vector<StoredMessage>, std::string>;
  return EventStore::Access::run(
      store, fail_locked<std::vector<StoredMessage>>(), [&](sqlite3* db) -> Result {
        // Filled row by row but returned only when the whole read succeeded: one unreadable row
        // fails the call, so a caller never mistakes part of a conversation for all of it.
        std::vector<StoredMessage> out;
        auto read = sql::each_row(
            sql::Stmt::prepare(db,
                               "SELECT role, content, tool_calls, tool_call_id, reasoning "
                               "FROM message WHERE session_id = ?1 ORDER BY seq ASC"),
            [&](sql::Stmt& s) { s.bind_text(1, session_id); },
            [&](sql::Stmt& s) -> std::expected<void, std::string> {
              auto role = s.text(0);
              if (!role) return std::unexpected(std::move(role.error()));
              StoredMessage m;
              m.role = std::move(*role);
              // The order must match the SELECT, where role is column 0 and these follow: column 1
              // goes to fields[0], content, and column 4 to fields[3], reasoning.
              std::optional<std::string>* fields[] = {&m.content, &m.tool_calls, &m.tool_call_id,
                                                      &m.reasoning};
              for (int col = 1; col <= 4; ++col) {
                // A NULL column becomes an empty optional, so a missing text stays distinct from
                // an empty one.
                auto v = s.opt_text(col);
                if (!v) return std::unexpected(std::move(v.error()));
                *fields[col - 1] = std::move(*v);
              }
              out.push_back(std::move(m));
              return {};
            });
        if (!read) {
          return std::unexpected(rows_failed(read.error(), kMessageQueryFailed, kMessageReadFailed,
                                             kMessageRowFailed));
        }
        return out;
      });
}

// ---- sessions ----

std::expected<void, std::string> create_session(EventStore& store, std::string_view id,
                                                std::optional<std::string_view> parent_id,
                                                std::string_view agent_id,
                                                std::optional<std::string_view> work_dir) {
  // One reading serves both times: the statement uses ?5 twice, so a new session has equal
  // created_at and updated_at.
  const std::int64_t now = store_now();
  return EventStore::Access::run(
      store, fail_locked<void>(), [&](sqlite3* db) -> std::expected<void, std::string> {
        // A plain INSERT, so an id that already exists is reported as a failure. Callers who
        // accept an existing session use create_session_if_missing.
        auto r = sql::run(db,
                          "INSERT INTO session (id, parent_id, agent_id, work_dir, status, "
                          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)",
                          [&](sql::Stmt& s) {
                            s.bind_text(1, id)
                                .bind_opt_text(2, parent_id)
                                .bind_text(3, agent_id)
                                .bind_opt_text(4, work_dir)
                                .bind_int(5, now);
                          });
        if (!r) return std::unexpected(fmt::format(kSessionCreateFailed, r.error()));
        return {};
      });
}

// Returns true when this call made the row and false when the id was already there. An existing
// row keeps its parent, agent, folder, status and times, whatever is passed in.
std::expected<bool, std::string> create_session_if_missing(
    EventStore& store, std::string_view id, std::optional<std::string_view> parent_id,
    std::string_view agent_id, std::optional<std::string_view> work_dir) {
  const std::int64_t now = store_now();
  return EventStore::Access::run(
      store, fail_locked<bool>(), [&](sqlite3* db) -> std::expected<bool, std::string> {
        auto r = sql::run(db,
                          "INSERT INTO session (id, parent_id, agent_id, work_dir, status, "
                          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5) "
                          "ON CONFLICT(id) DO NOTHING",
                          [&](sql::Stmt& s) {
                            s.bind_text(1, id)
                                .bind_opt_text(2, parent_id)
                                .bind_text(3, agent_id)
                                .bind_opt_text(4, work_dir)
                                .bind_int(5, now);
                          });
        if (!r) return std::unexpected(fmt::format(kSessionCreateFailed, r.error()));
        // Counts the rows of the latest insert, update or delete on this connection: 1 for a new
        // session, 0 when the conflict clause skipped it. It must be read under the same lock,
        // before another thread's statement replaces the count.
        return sqlite3_changes(db) > 0;
      });
}

// Writes the status as given, without checking it against a list. Any value other than 'active'
// takes the session out of list_active_sessions. An unknown id changes no row and still counts as
// success.
std::expected<void, std::string> set_session_status(EventStore& store, std::string_view session_id,
                                                    std::string_view status) {
  return EventStore::Access::run(
      store, fail_locked<void>(), [&](sqlite3* db) -> std::expected<void, std::string> {
        // Read under the lock, so a wait for other threads does not make updated_at older than the
        // change itself.
        const std::int64_t now = store_now();
        auto r = sql::run(db, "UPDATE session SET status = ?1, updated_at = ?2 WHERE id = ?3",
                          [&](sql::Stmt& s) {
                            s.bind_text(1, status).bind_int(2, now).bind_text(3, session_id);
                          });
        if (!r) return std::unexpected(fmt::format(kSessionStatusFailed, r.error()));
        return {};
      });
}

// The 20 sessions are picked first and only theirs are counted: counting in
// the outer query of the sort would count the events of every active
// session before keeping 20. Ties of updated_at keep the scan order in both
// sorts, so the rows and their order are those of the one-step query.
constexpr const char* kListActiveSessions =
    "WITH top AS MATERIALIZED (SELECT id, agent_id, work_dir, updated_at FROM session WHERE "
    "status = 'active' ORDER BY updated_at DESC LIMIT 20) SELECT top.id, top.agent_id, "
    "top.work_dir, top.updated_at, (SELECT COUNT(*) FROM event WHERE session_id = top.id) AS "
    "event_count FROM top ORDER BY top.updated_at DESC";

// Returns at most 20 active sessions, the most recently updated first, each with its number of
// stored events. As in load_messages, one failed row fails the whole list.
std::expected<std::vector<SessionSummary>, std::string> list_active_sessions(EventStore& store) {
  using Result = std::expected<std::vector<SessionSummary>, std::string>;
  return EventStore::Access::run(
      store, fail_locked<std::vector<SessionSummary>>(), [&](sqlite3* db) -> Result {
        std::vector<SessionSummary> out;
        auto read = sql::each_row(
            sql::Stmt::prepare(db, kListActiveSessions), [](sql::Stmt&) {},
            [&](sql::Stmt& s) -> std::expected<void, std::string> {
              // The column numbers follow the outer SELECT of kListActiveSessions: id, agent,
              // folder, update time, event count. Only the folder is read as optional.
              auto id = s.text(0);
              if (!id) return std::unexpected(std::move(id.error()));
              auto agent = s.text(1);
              if (!agent) return std::unexpected(std::move(agent.error()));
              auto work_dir = s.opt_text(2);
              if (!work_dir) return std::unexpected(std::move(work_dir.error()));
              auto updated = s.int64(3);
              if (!updated) return std::unexpected(std::move(updated.error()));
              auto count = s.int64(4);
              if (!count) return std::unexpected(std::move(count.error()));
              out.push_back(SessionSummary{std::move(*id), std::move(*agent), std::move(*work_dir),
                                           *updated, *count});
              return {};
            });
        if (!read) {
          return std::unexpected(rows_failed(read.error(), kSessionQueryFailed, kSessionListFailed,
                                             kSessionRowFailed));
        }
        return out;
      });
}

// ---- usage rows ----

void start_turn_usage(EventStore& store, std::string_view turn_id, std::string_view session_id) {
  // REPLACE removes an earlier row with the same turn id. The columns not named here then return
  // to their defaults, so a restarted turn begins with counts of 0 and no duration or completion
  // time.
  EventStore::Access::run(store, kSilently, [&](sqlite3* db) {
    (void)sql::run(db,
                   "INSERT OR REPLACE INTO turn_usage (id, session_id, status, cancelled_by_user, "
                   "started_at) VALUES (?1, ?2, 'running', 0, ?3)",
                   [&](sql::Stmt& s) {
                     s.bind_text(1, turn_id).bind_text(2, session_id).bind_int(3, store_now());
                   });
  });
}

// Completes the row made by start_turn_usage. The caller supplies the duration, whereas the model
// and tool versions work it out from started_at. Without a started row the update matches nothing.
void finish_turn_usage(EventStore& store, const TurnUsageFinish& f) {
  EventStore::Access::run(store, kSilently, [&](sqlite3* db) {
    (void)sql::run(db,
                   "UPDATE turn_usage SET status=?1, cancelled_by_user=?2, model_request_count=?3, "
                   "tool_call_count=?4, tool_error_count=?5, duration_ms=?6, error_type=?7, "
                   "completed_at=?8 WHERE id=?9",
                   [&](sql::Stmt& s) {
                     s.bind_text(1, f.status)
                         .bind_int(2, f.cancelled_by_user ? 1 : 0)
                         .bind_int(3, f.model_request_count)
                         .bind_int(4, f.tool_call_count)
                         .bind_int(5, f.tool_error_count)
                         .bind_int(6, f.duration_ms)
                         .bind_opt_text(7, f.error_type)
                         .bind_int(8, store_now())
                         .bind_text(9, f.turn_id);
                   });
  });
}

// Opens the row for one model request as 'running'. It stays out of the sub-agent roll-up until
// finish_model_usage gives it the status 'completed'.
void start_model_usage(EventStore& store, const ModelUsageStart& start) {
  EventStore::Access::run(store, kSilently, [&](sqlite3* db) {
    (void)sql::run(db,
                   "INSERT OR REPLACE INTO model_usage (id, turn_id, session_id, attempt_index, "
                   "model, status, cancelled_by_user, started_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                   "'running', 0, ?6)",
                   [&](sql::Stmt& s) {
                     s.bind_text(1, start.id)
                         .bind_text(2, start.turn_id)
                         .bind_text(3, start.session_id)
                         .bind_int(4, start.attempt_index)
                         .bind_text(5, start.model)
                         .bind_int(6, store_now());
                   });
  });
}

// Works out the duration from the stored start time, then fills in the row. The read and the
// update share one hold of the lock, so no other thread using this store can restart the row
// between them.
void finish_model_usage(EventStore& store, const ModelUsageFinish& f) {
  EventStore::Access::run(store, kSilently, [&](sqlite3* db) {
    const std::int64_t started =
        started_at_of(db, "SELECT started_at FROM model_usage WHERE id=?1", f.id);
    const std::int64_t now = store_now();
    // A start at 1,000 and a finish at 1,450 give 450 ms. Without the test, a start of 0 from a
    // missing row or failed query would make the duration the whole time since 1970.
    const std::int64_t duration = started >= 1 ? now - started : 0;
    // A second reading of the clock, so completed_at may be slightly later than started_at plus
    // duration_ms.
    const std::int64_t completed_at = store_now();
    // Three states reach the column: NULL when the caller did not say, otherwise 1 or 0. Testing
    // only the value would lose the difference between unknown and not retryable.
    std::optional<std::int64_t> retry_flag;
    if (f.retryable) retry_flag = *f.retryable ? 1 : 0;
    (void)sql::run(
        db,
        "UPDATE model_usage SET status=?1, cancelled_by_user=?2, retryable=?3, "
        "first_token_at=?4, input_tokens=?5, output_tokens=?6, reasoning_tokens=?7, "
        "finish_reason=?8, error_type=?9, duration_ms=?10, completed_at=?11 WHERE id=?12",
        [&](sql::Stmt& s) {
          s.bind_text(1, f.status)
              .bind_int(2, f.cancelled_by_user ? 1 : 0)
              .bind_opt_int(3, retry_flag)
              .bind_opt_int(4, f.first_token_at)
              .bind_int(5, f.input_tokens)
              .bind_int(6, f.output_tokens)
              .bind_int(7, f.reasoning_tokens)
              .bind_opt_text(8, f.finish_reason)
              .bind_opt_text(9, f.error_type)
              .bind_int(10, duration)
              .bind_int(11, completed_at)
              .bind_text(12, f.id);
        });
  });
}

// Opens a 'running' row for one tool call. A repeated id starts over with a fresh row, as with
// turns and model requests.
void start_tool_usage(EventStore& store, std::string_view id, std::string_view turn_id,
                      std::string_view session_id, std::string_view tool_name) {
  EventStore::Access::run(store, kSilently, [&](sqlite3* db) {
    (void)sql::run(db,
                   "INSERT OR REPLACE INTO tool_usage (id, turn_id, session_id, tool_name, status, "
                   "started_at) VALUES (?1, ?2, ?3, ?4, 'running', ?5)",
                   [&](sql::Stmt& s) {
                     s.bind_text(1, id)
                         .bind_text(2, turn_id)
                         .bind_text(3, session_id)
                         .bind_text(4, tool_name)
                         .bind_int(5, store_now());
                   });
  });
}

// Closes the row of one tool call, with the duration taken from its stored start as in
// finish_model_usage. An empty error_type is stored as NULL.
void finish_tool_usage(EventStore& store, std::string_view id, std::string_view status,
                       std::int64_t output_bytes, std::optional<std::string_view> error_type) {
  EventStore::Access::run(store, kSilently, [&](sqlite3* db) {
    const std::int64_t started =
        started_at_of(db, "SELECT started_at FROM tool_usage WHERE id=?1", id);
    const std::int64_t now = store_now();
    // Stays 0 when no start time is known, so an id that was never started cannot yield a huge
    // number.
    const std::int64_t duration = started >= 1 ? now - started : 0;
    const std::int64_t completed_at = store_now();
    (void)sql::run(db,
                   "UPDATE tool_usage SET status=?1, output_bytes=?2, error_type=?3, "
                   "duration_ms=?4, completed_at=?5 WHERE id=?6",
                   [&](sql::Stmt& s) {
                     s.bind_text(1, status)
                         .bind_int(2, output_bytes)
                         .bind_opt_text(3, error_type)
                         .bind_int(4, duration)
                         .bind_int(5, completed_at)
                         .bind_text(6, id);
                   });
  });
}

// ---- recovery anchors and the sub-agent roll-up ----

std::expected<std::string, std::string> create_recovery_anchor(EventStore& store,
                                                               std::string_view session_id,
                                                               std::string_view turn_id,
                                                               std::string_view tool_call_id,
                                                               std::string_view tool_name) {
  // Made before the lock, like an event's id, and returned so that the caller can refer to the
  // anchor.
  std::string anchor_id = new_uuid_v4();
  const std::int64_t created_at = store_now();
  return EventStore::Access::run(
      store, fail_locked<std::string>(),
      [&](sqlite3* db) -> std::expected<std::string, std::string> {
        // Unlike the appends, a failed query here records 0 rather than 1.
        const std::int64_t committed =
            sql::first_int(sql::Stmt::prepare(
                               db, "SELECT COALESCE(MAX(seq), 0) FROM event WHERE session_id = ?1"),
                           [&](sql::Stmt& s) { s.bind_text(1, session_id); })
                .value_or(0);
        // Records how far the session's events had got for this tool call. With events up to 12
        // stored, committed_seq is 12; with none it is 0, just below the first event's number.
        auto r = sql::run(db,
                          "INSERT INTO recovery_anchor (anchor_id, session_id, turn_id, "
                          "tool_call_id, tool_name, committed_seq, created_at) VALUES (?1, ?2, "
                          "?3, ?4, ?5, ?6, ?7)",
                          [&](sql::Stmt& s) {
                            s.bind_text(1, anchor_id)
                                .bind_text(2, session_id)
                                .bind_text(3, turn_id)
                                .bind_text(4, tool_call_id)
                                .bind_text(5, tool_name)
                                .bind_int(6, committed)
                                .bind_int(7, created_at);
                          });
        if (!r) return std::unexpected(fmt::format(kAnchorFailed, r.error()));
        log::info(log::kEventStore, kLogAnchorMade, session_id, tool_name, committed);
        // The move must be written out: anchor_id belongs to the enclosing function and is
        // captured by reference, so the lambda's return would otherwise copy it.
        return std::move(anchor_id);
      });
}

// Adds up a child session's completed model requests and records the sum as one extra model_usage
// row of the parent's turn. That row is itself 'completed' and carries the parent's session id, so
// if the parent is rolled up in its turn, its children's tokens move up with it.
std::expected<RollupTotals, std::string> rollup_subagent_tokens(EventStore& store,
                                                                std::string_view child_session_id,
                                                                std::string_view parent_session_id,
                                                                std::string_view parent_turn_id,
                                                                std::string_view label) {
  return EventStore::Access::run(
      store, fail_locked<RollupTotals>(),
      [&](sqlite3* db) -> std::expected<RollupTotals, std::string> {
        // Summed here rather than by SQL's SUM, which fails on the overflow of
        // rows holding saturated counts and would lose the child's tokens.
        std::array<std::uint64_t, 4> sums{};
        // Tells a child without completed requests from one whose requests all counted 0 tokens.
        // Only the second gets a row in the parent.
        std::int64_t count = 0;
        auto read = sql::each_row(
            sql::Stmt::prepare(db,
                               "SELECT input_tokens, output_tokens, reasoning_tokens, duration_ms "
                               "FROM model_usage WHERE session_id=?1 AND status='completed'"),
            [&](sql::Stmt& s) { s.bind_text(1, child_session_id); },
            [&](sql::Stmt& s) -> std::expected<void, std::string> {
              for (int col = 0; col < 4; ++col) {
                auto value = s.opt_int64(col);  // NULL adds nothing, as in SUM
                if (!value) return std::unexpected(std::move(value.error()));
                // Counts and durations cannot be negative; a stray one adds nothing.
                const std::int64_t v = value->value_or(0);
                // The sum stops at the largest unsigned value instead of wrapping round to a small
                // one. Ordinary rows of 100 and 250 input tokens simply give 350, and a stored -7
                // adds 0.
                sums[col] = saturating_add(sums[col], v > 0 ? static_cast<std::uint64_t>(v) : 0);
              }
              ++count;
              return {};
            });
        // A failed read counts as nothing to roll up: the caller gets zero totals as a success and
        // the parent gets no row.
        if (!read || count == 0) return RollupTotals{};
        // The sums are unsigned, but the columns and totals are signed 64-bit, so each is brought
        // into that range before it is bound. The order follows the SELECT: input, output,
        // reasoning, duration.
        RollupTotals totals{clamp_to_int64(sums[0]), clamp_to_int64(sums[1]),
                            clamp_to_int64(sums[2]), clamp_to_int64(sums[3])};

        // One row per child: two delegations to the same employee within one
        // parent turn must not replace each other's tokens.
        const std::string row_id =
            fmt::format("{}#sub#{}#{}", parent_turn_id, label, child_session_id);
        // Turn "t1", label "ana" and child "c9" give the row id "t1#sub#ana#c9" and the model
        // "subagent:ana". Rolling the same child up again replaces that row, so its tokens are not
        // counted twice.
        const std::string model = fmt::format("subagent:{}", label);
        // Serves as both started_at and completed_at, so the row marks the moment of the roll-up.
        // The time the child spent is in duration_ms.
        const std::int64_t now = store_now();
        (void)sql::run(
            db,
            "INSERT OR REPLACE INTO model_usage (id, turn_id, session_id, attempt_index, model, "
            "status, cancelled_by_user, retryable, time_to_first_token_ms, duration_ms, "
            "input_tokens, output_tokens, reasoning_tokens, finish_reason, error_type, "
            "started_at, first_token_at, completed_at) VALUES (?1, ?2, ?3, -1, ?4, 'completed', "
            "0, NULL, NULL, ?5, ?6, ?7, ?8, 'subagent_rollup', NULL, ?9, NULL, ?9)",
            [&](sql::Stmt& s) {
              s.bind_text(1, row_id)
                  .bind_text(2, parent_turn_id)
                  .bind_text(3, parent_session_id)
                  .bind_text(4, model)
                  .bind_int(5, totals.duration_ms)
                  .bind_int(6, totals.input_tokens)
                  .bind_int(7, totals.output_tokens)
                  .bind_int(8, totals.reasoning_tokens)
                  .bind_int(9, now);
            });
        log::info(log::kEventStore, kLogRollup, label, parent_session_id, parent_turn_id,
                  totals.input_tokens, totals.output_tokens, totals.reasoning_tokens, count);
        // These come from the sums above, not from the row just written, so they do not depend on
        // how that insert went.
        return totals;
      });
}

// ---- closing ----

std::expected<void, std::string> close_event_store(EventStore& store) {
  // Other holders may keep their shared_ptr after this. Their calls are then refused, or silently
  // ignored for the usage functions, until the last one lets go.
  return EventStore::Access::close(store);
}

// Runs fn while no other thread can use the store. fn must not call the store's own functions,
// which would wait for the lock this thread already holds.
std::expected<void, std::string> run_under_store_lock(EventStore& store,
                                                      const std::function<void()>& fn) {
  return EventStore::Access::run(store, fail_locked<void>(),
                                 [&](sqlite3*) -> std::expected<void, std::string> {
                                   // An exception from fn is treated like one from a database
                                   // operation: it breaks the store for good and comes back as an
                                   // error text.
                                   fn();
                                   return {};
                                 });
}

}  // namespace fw
