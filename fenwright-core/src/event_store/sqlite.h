// Thin RAII layer over the sqlite3 C API, private to the event store.
// Statements take numbered parameters (?1 ...) only; values are always bound,
// never spliced into SQL text. Not thread-safe: the caller holds the store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace fw::sql {

// Text of the connection's last error.
std::string last_error(sqlite3* db);

// Runs a batch of statements that take no parameters.
std::expected<void, std::string> exec_batch(sqlite3* db, const char* sql);

class Stmt {
 public:
  static std::expected<Stmt, std::string> prepare(sqlite3* db, std::string_view sql);

  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // A failed bind is remembered and reported by the next step().
  Stmt& bind_text(int index, std::string_view value);
  Stmt& bind_int(int index, std::int64_t value);
  Stmt& bind_null(int index);
  Stmt& bind_opt_text(int index, std::optional<std::string_view> value);
  Stmt& bind_opt_int(int index, std::optional<std::int64_t> value);

  // The first bind failure, if any.
  const std::optional<std::string>& bind_error() const { return bind_error_; }

  // true: a row is ready; false: done.
  std::expected<bool, std::string> step();

  // Strict column readers: a NULL or a value of another storage class is an
  // error naming the column.
  std::expected<std::string, std::string> text(int col) const;
  std::expected<std::optional<std::string>, std::string> opt_text(int col) const;
  std::expected<std::int64_t, std::string> int64(int col) const;
  std::expected<std::optional<std::int64_t>, std::string> opt_int64(int col) const;

 private:
  friend class StmtCache;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr) : db_(db), stmt_(stmt), lent_(lent) {}
  void release();
  void note_bind(int rc);
  std::string type_error(int col) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;  // set for a statement lent by a StmtCache
  std::optional<std::string> bind_error_;
};

// Statements kept prepared between calls, for the hot writes: preparing costs
// about as much as running a small statement. A lent Stmt is reset, its
// bindings cleared, when it goes out of scope; it holds no lock then. A
// statement already lent out is prepared afresh for the second borrower.
// SQLite prepares a kept statement again by itself after a schema change.
class StmtCache {
 public:
  explicit StmtCache(sqlite3* db) : db_(db) {}
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache();  // finalizes every kept statement

  std::expected<Stmt, std::string> prepare(std::string_view sql);
  sqlite3* db() const { return db_; }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  sqlite3* db_;
  std::map<std::string, Entry, std::less<>> kept_;
};

// One write transaction, so an operation's statements commit together (one
// journal commit instead of one per statement). Begun IMMEDIATE, so the busy
// time-out also covers taking the write lock. Rolled back on scope exit unless
// committed. When BEGIN fails the statements simply commit one by one.
class WriteTransaction {
 public:
  explicit WriteTransaction(StmtCache& stmts);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // True when the transaction was begun and SQLite has since rolled it back
  // by itself (a failed statement can do that): what ran before is undone
  // and later statements commit one by one. Ask after every failure that the
  // caller means to ignore.
  bool lost() const;

  // Commits what is still open (nothing when BEGIN failed or the transaction
  // was lost). On failure nothing of the transaction is stored.
  std::expected<void, std::string> commit();

 private:
  void rollback();
  bool exec(std::string_view sql);

  StmtCache& stmts_;
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

// Binds with `bind` and steps a statement that returns no rows.
template <typename Bind>
std::expected<void, std::string> run(std::expected<Stmt, std::string> stmt, Bind&& bind) {
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind(*stmt);
  auto r = stmt->step();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Prepares, binds with `bind`, and steps a statement that returns no rows.
template <typename Bind>
std::expected<void, std::string> run(sqlite3* db, std::string_view sql, Bind&& bind) {
  return run(Stmt::prepare(db, sql), std::forward<Bind>(bind));
}

template <typename Bind>
std::expected<void, std::string> run(StmtCache& stmts, std::string_view sql, Bind&& bind) {
  return run(stmts.prepare(sql), std::forward<Bind>(bind));
}

// Where a read of rows stopped, so each query can say it in its own words.
struct RowsError {
  enum class Stage { Prepare, Bind, Row };
  Stage stage;
  std::string text;
};

// Binds with `bind`, then hands each row to `read(stmt)`, which returns
// std::expected<void, std::string>, until the rows end, a step fails or
// `read` fails.
template <typename Bind, typename Read>
std::expected<void, RowsError> each_row(std::expected<Stmt, std::string> stmt, Bind&& bind,
                                        Read&& read) {
  using Stage = RowsError::Stage;
  if (!stmt) return std::unexpected(RowsError{Stage::Prepare, std::move(stmt.error())});
  bind(*stmt);
  if (stmt->bind_error()) return std::unexpected(RowsError{Stage::Bind, *stmt->bind_error()});
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(RowsError{Stage::Row, std::move(row.error())});
    if (!*row) return {};
    std::expected<void, std::string> got = read(*stmt);
    if (!got) return std::unexpected(RowsError{Stage::Row, std::move(got.error())});
  }
}

// The first row's first column as an integer; nullopt when the statement
// fails, gives no row or holds no integer there.
template <typename Bind>
std::optional<std::int64_t> first_int(std::expected<Stmt, std::string> stmt, Bind&& bind) {
  if (!stmt) return std::nullopt;
  bind(*stmt);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->int64(0);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace fw::sql
