// The agent core's durable record: one SQLite file (sessions, events,
// messages, usage rows, recovery anchors) plus a "transcripts" folder of
// per-session JSONL files beside it.
//
// Thread rules: one EventStore is shared (std::shared_ptr) by the desktop and
// every runtime. Each operation below takes the store's one lock exactly once
// and holds it for all of its statements (and, for an event, the transcript
// write); every operation is a blocking call. An append's statements run in
// one transaction (they commit together) and stay prepared between calls;
// the other operations prepare theirs anew and commit them one by one.
// If an operation ends abnormally while holding the lock (an exception), the
// store is broken for good: result-returning operations then fail with
// "DB 锁失败: {}" and the usage writers do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace fw {

namespace sql {
class StmtCache;
}

class EventStore {
 public:
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // The "transcripts" folder beside the database file.
  const std::filesystem::path& transcripts_dir() const { return transcripts_dir_; }

  struct Access;  // the operations' way in (defined in the implementation)

 private:
  EventStore(sqlite3* conn, std::filesystem::path transcripts_dir);

  std::mutex mu_;
  sqlite3* conn_;                          // guarded by mu_; null once closed
  std::unique_ptr<sql::StmtCache> stmts_;  // the appends' statements; guarded by mu_
  bool broken_ = false;                    // guarded by mu_
  std::string broken_reason_;              // guarded by mu_
  const std::filesystem::path transcripts_dir_;
};

// Opens (creating when missing) the database at `path`: WAL, synchronous
// NORMAL, the schema, and the transcripts folder. What it creates is
// owner-only: the database file (and so its -wal and -shm) 0600, the
// transcripts folder 0700, each transcript file 0600. A database that can
// only be read (a read-only mount, a file the user may not write) is a
// failed open. Errors: "打开 agent.db 失败: {}",
// "设置 WAL 失败: {}", "初始化 schema 失败: {}", "创建 transcripts 目录失败: {}".
std::expected<std::shared_ptr<EventStore>, std::string> open_event_store(
    const std::filesystem::path& path);

struct EventStoreSettings {
  // How long a statement retries against a database locked by another process.
  std::chrono::milliseconds busy_timeout{5000};
};
std::expected<std::shared_ptr<EventStore>, std::string> open_event_store(
    const std::filesystem::path& path, const EventStoreSettings& settings);

// ---- events and transcripts ----

struct AppendedEvent {
  std::string id;
  std::int64_t seq = 0;
};

// Appends one event (next seq of the session), refreshes the session's
// updated_at (both commit together; a failed refresh still stores the event)
// and, once committed, appends the transcript line. `data` is JSON text, stored as
// given. Errors: "DB 锁失败: {}", "写入事件失败: {}".
std::expected<AppendedEvent, std::string> append_event(EventStore& store,
                                                       std::string_view session_id,
                                                       std::string_view turn_id,
                                                       std::string_view type,
                                                       std::string_view data);

// True for ids of the store's own form (ASCII letters, digits, '-', '_'; 1 to
// 64 characters): only such ids become transcript file names.
bool is_transcript_safe_session_id(std::string_view session_id);

// ---- messages ----

struct StoredMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning;
};

// One message to append, every value the caller's. The views need only
// outlive the call.
struct NewMessage {
  std::string_view id;
  std::string_view session_id;
  std::string_view role;
  std::optional<std::string_view> content;
  std::optional<std::string_view> tool_calls;
  std::optional<std::string_view> tool_call_id;
  std::optional<std::string_view> reasoning;
};

// Appends one message (next seq of the session, separate from the events')
// and, for non-blank "user"/"assistant" content, its full-text row, in one
// transaction (a failed full-text row still stores the message). Returns
// the seq. Errors: "DB 锁失败: {}", "写入消息失败: {}".
std::expected<std::int64_t, std::string> append_message(EventStore& store,
                                                        const NewMessage& message);

// The session's messages in ascending seq order (empty for an unknown id).
// Errors: "DB 锁失败: {}", "查询消息失败: {}", "读取消息失败: {}", "消息行读取失败: {}".
std::expected<std::vector<StoredMessage>, std::string> load_messages(EventStore& store,
                                                                     std::string_view session_id);

// ---- sessions ----

struct SessionSummary {
  std::string id;
  std::string agent_id;
  std::optional<std::string> work_dir;
  std::int64_t updated_at = 0;
  std::int64_t event_count = 0;
};

// Errors: "DB 锁失败: {}", "创建 session 失败: {}" (e.g. an existing id).
std::expected<void, std::string> create_session(EventStore& store, std::string_view id,
                                                std::optional<std::string_view> parent_id,
                                                std::string_view agent_id,
                                                std::optional<std::string_view> work_dir);

// create_session unless a row with that id exists (then nothing changes);
// true when it made the row. Errors: "DB 锁失败: {}", "创建 session 失败: {}".
std::expected<bool, std::string> create_session_if_missing(
    EventStore& store, std::string_view id, std::optional<std::string_view> parent_id,
    std::string_view agent_id, std::optional<std::string_view> work_dir);

// An unknown id changes nothing and succeeds. Errors: "DB 锁失败: {}",
// "更新 session 状态失败: {}".
std::expected<void, std::string> set_session_status(EventStore& store, std::string_view session_id,
                                                    std::string_view status);

// At most 20 'active' sessions, latest updated_at first, with event counts.
// Only the listed sessions' events are counted.
std::expected<std::vector<SessionSummary>, std::string> list_active_sessions(EventStore& store);

// ---- usage rows (observation only: never fail, never report) ----

void start_turn_usage(EventStore& store, std::string_view turn_id, std::string_view session_id);

// The records below are parameter bundles for designated initialisers; their
// views need only outlive the call.
struct TurnUsageFinish {
  std::string_view turn_id;
  std::string_view status;
  bool cancelled_by_user = false;
  std::int64_t model_request_count = 0;
  std::int64_t tool_call_count = 0;
  std::int64_t tool_error_count = 0;
  std::int64_t duration_ms = 0;  // the caller's measurement
  std::optional<std::string_view> error_type;
};
void finish_turn_usage(EventStore& store, const TurnUsageFinish& finish);

struct ModelUsageStart {
  std::string_view id;  // the caller's: the turn id, "#", the attempt index
  std::string_view turn_id;
  std::string_view session_id;
  std::int64_t attempt_index = 0;
  std::string_view model;
};
void start_model_usage(EventStore& store, const ModelUsageStart& start);

// duration_ms is computed from the row's started_at (0 when not positive).
struct ModelUsageFinish {
  std::string_view id;
  std::string_view status;
  bool cancelled_by_user = false;
  std::optional<bool> retryable;  // absent is stored as NULL
  std::optional<std::int64_t> first_token_at;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::optional<std::string_view> finish_reason;
  std::optional<std::string_view> error_type;
};
void finish_model_usage(EventStore& store, const ModelUsageFinish& finish);

// `id` is the tool call id.
void start_tool_usage(EventStore& store, std::string_view id, std::string_view turn_id,
                      std::string_view session_id, std::string_view tool_name);

void finish_tool_usage(EventStore& store, std::string_view id, std::string_view status,
                       std::int64_t output_bytes, std::optional<std::string_view> error_type);

// ---- recovery anchors and the sub-agent roll-up ----

// Records how far the session's event log has reached; returns the anchor id.
// Errors: "DB 锁失败: {}", "创建锚点失败: {}".
std::expected<std::string, std::string> create_recovery_anchor(EventStore& store,
                                                               std::string_view session_id,
                                                               std::string_view turn_id,
                                                               std::string_view tool_call_id,
                                                               std::string_view tool_name);

struct RollupTotals {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t duration_ms = 0;
};

// Sums the child session's completed model rows and, when there are any,
// writes one roll-up model row into the parent's turn (id
// "{parent_turn}#sub#{label}#{child_session}", attempt_index -1). Returns the
// sums (zeros when nothing was completed). The sums saturate at the column's
// maximum; a negative value adds nothing. Error: "DB 锁失败: {}" only.
std::expected<RollupTotals, std::string> rollup_subagent_tokens(EventStore& store,
                                                                std::string_view child_session_id,
                                                                std::string_view parent_session_id,
                                                                std::string_view parent_turn_id,
                                                                std::string_view label);

// ---- closing ----

// Ends the store's use at the program's exit: under the store's lock, moves
// the write-ahead journal into the database file (a truncating checkpoint,
// which waits for other connections' readers up to the busy time-out) and
// closes the connection. When it was the file's last connection SQLite also
// removes the -wal and -shm files. From then on the store is closed for
// good: result-returning operations fail with "DB 锁失败: 存储已关闭" and the
// usage writers do nothing. Closing again does nothing. Error: "关闭 agent.db
// 失败: {}" when the checkpoint or the close fails (the store is closed all
// the same; nothing is lost, the journal stays beside the file).
inline constexpr std::string_view kStoreClosed = "存储已关闭";
std::expected<void, std::string> close_event_store(EventStore& store);

// Test hook: runs `fn` under the store's lock as an operation would. An
// exception escaping `fn` breaks the store exactly as a failing operation
// would; its description comes back as the error ("DB 锁失败: {}").
std::expected<void, std::string> run_under_store_lock(EventStore& store,
                                                      const std::function<void()>& fn);

}  // namespace fw
