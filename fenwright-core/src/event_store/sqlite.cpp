/*
 * Wraps SQLite statements and write transactions so that failures come back as strings and cleanup
 * happens in destructors. A statement comes from a one-off prepare or from the cache, takes its
 * binds, is stepped, and its columns are read while a row is current. Cached statements are lent
 * through a flag inside the cache entry, so the cache must outlive what it lends. A transaction
 * borrows its BEGIN, COMMIT and ROLLBACK from the same cache and checks SQLite's autocommit state
 * to learn whether it is still open.
 */
#include "event_store/sqlite.h"

#include <climits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace fw::sql {

std::string last_error(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  const char* msg = sqlite3_errmsg(db);
  return msg != nullptr ? std::string(msg) : std::string("unknown error");
}

std::expected<void, std::string> exec_batch(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // Copied before the free below, since the message buffer belongs to SQLite; when no buffer was
  // set, the connection's own error text is used.
  std::string text = err != nullptr ? std::string(err) : last_error(db);
  sqlite3_free(err);
  return std::unexpected(std::move(text));
}

WriteTransaction::WriteTransaction(StmtCache& stmts) : stmts_(stmts), db_(stmts.db()) {
  // If this fails, begun_ stays false, which turns both commit() and rollback() into no-ops on the
  // database.
  begun_ = exec("BEGIN IMMEDIATE");
}

bool WriteTransaction::exec(std::string_view sql) {
  auto stmt = stmts_.prepare(sql);
  return stmt && stmt->step().has_value();
}

WriteTransaction::~WriteTransaction() {
  if (!done_) rollback();
}

bool WriteTransaction::lost() const {
  // Autocommit is off between BEGIN and the end of the transaction, so a nonzero value here means
  // it has already ended.
  return begun_ && !done_ && sqlite3_get_autocommit(db_) != 0;
}

std::expected<void, std::string> WriteTransaction::commit() {
  // Already rolled back by SQLite: nothing is left open (see lost()).
  if (!begun_ || done_ || sqlite3_get_autocommit(db_) != 0) {
    done_ = true;
    return {};
  }
  auto stmt = stmts_.prepare("COMMIT");
  auto r = stmt ? stmt->step() : std::unexpected(std::move(stmt.error()));
  if (!r) {
    // The error text is already held in r, so running ROLLBACK cannot overwrite it.
    rollback();  // a busy COMMIT leaves the transaction open
    return std::unexpected(std::move(r.error()));
  }
  done_ = true;
  return {};
}

void WriteTransaction::rollback() {
  // Set before the attempt, so the destructor does not try a second time even if ROLLBACK fails.
  done_ = true;
  if (begun_ && sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
}

std::expected<Stmt, std::string> Stmt::prepare(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("statement too long");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db));
  }
  // SQL holding only white space or a comment prepares with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return std::unexpected("empty statement");
  return Stmt(db, stmt);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() {
  release();
}

// Ends this handle's hold in one of two ways: an owned statement is finalized, a lent one is made
// reusable and its flag cleared. A moved-from handle has both pointers null and lands in the first
// branch, where finalizing null does nothing.
void Stmt::release() {
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (stmt_ != nullptr) {
    // The reset ends a half-read query; it leaves bindings in place, so they are cleared
    // separately and the next borrower starts with NULLs.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

StmtCache::~StmtCache() {
  for (auto& [sql, entry] : kept_) sqlite3_finalize(entry.stmt);
}

std::expected<Stmt, std::string> StmtCache::prepare(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end()) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected("statement too long");
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(last_error(db_));
    }
    if (stmt == nullptr) return std::unexpected("empty statement");
    // Reached only after a successful prepare, so a failing statement is never kept and is tried
    // again next time.
    it = kept_.emplace(std::string(sql), Entry{stmt, false}).first;
  } else if (it->second.lent) {
    // With the same SQL in use twice at once, the first borrower has the kept statement and the
    // second owns this one, finalized on release. Sharing would let one reset the other's cursor.
    return Stmt::prepare(db_, sql);
  }
  it->second.lent = true;
  // The flag's address stays valid as further entries are added, because std::map does not move
  // its nodes.
  return Stmt(db_, it->second.stmt, &it->second.lent);
}

void Stmt::note_bind(int rc) {
  // Later failures do not replace the first. The text comes from the code itself, not from the
  // connection, whose last error may change before step() reports it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc);
}

Stmt& Stmt::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) {
    note_bind(SQLITE_TOOBIG);
    return *this;
  }
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not live until
  // step().
  note_bind(
      sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bind_int(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::bind_opt_text(int index, std::optional<std::string_view> value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Stmt& Stmt::bind_opt_int(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

std::expected<bool, std::string> Stmt::step() {
  // The error is not cleared, so repeated calls keep failing without running the statement with a
  // missing value.
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_));
}

std::string Stmt::type_error(int col) const {
  const char* kind = "Unknown";
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      kind = "Null";
      break;
    case SQLITE_INTEGER:
      kind = "Integer";
      break;
    case SQLITE_FLOAT:
      kind = "Real";
      break;
    case SQLITE_TEXT:
      kind = "Text";
      break;
    case SQLITE_BLOB:
      kind = "Blob";
      break;
    default:
      break;
  }
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", kind, col,
                     name != nullptr ? name : "?");
}

std::expected<std::string, std::string> Stmt::text(int col) const {
  // Checked first because SQLite leaves the type of an out-of-range column undefined.
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    return std::unexpected(fmt::format("Invalid column index: {}", col));
  }
  // Must precede the read: sqlite3_column_text would convert, turning the integer 42 into "42"
  // instead of an error.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(type_error(col));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::unexpected(last_error(db_));
  // Asked after the text call, so it gives that text's length in bytes; embedded zero bytes
  // survive.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::expected<std::optional<std::string>, std::string> Stmt::opt_text(int col) const {
  // A bad index skips this branch and gets its error from text().
  if (col >= 0 && col < sqlite3_column_count(stmt_) &&
      sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::int64_t, std::string> Stmt::int64(int col) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    return std::unexpected(fmt::format("Invalid column index: {}", col));
  }
  // Without this check a stored 3.5 would be read as 3.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(type_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<std::optional<std::int64_t>, std::string> Stmt::opt_int64(int col) const {
  if (col >= 0 && col < sqlite3_column_count(stmt_) &&
      sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return std::optional<std::int64_t>();
  }
  auto v = int64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

}  // namespace fw::sql
