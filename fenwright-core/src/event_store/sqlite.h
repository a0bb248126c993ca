// Thin RAII layer over the sqlite3 C API, private to the event store.
// Statements take numbered parameters (?1 ...) only; values are always bound,
// never spliced into SQL text. Not thread-safe: the caller holds the store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);
  std::string type_error(int col) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> bind_error_;
};

// Prepares, binds with `bind`, and steps a statement that returns no rows.
template <typename Bind>
std::expected<void, std::string> run(sqlite3* db, std::string_view sql, Bind&& bind) {
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind(*stmt);
  auto r = stmt->step();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace fw::sql
