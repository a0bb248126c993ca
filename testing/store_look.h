// A look into a store's file from beside the store, as another process
// would take one: a connection of its own, opened read-only, so the test can
// change nothing. Header-only: the tests that use it link SQLite already.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fw::testing {

// A text column; none for NULL.
inline std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
}

class StoreLook {
 public:
  // `busy_wait`: how long a statement waits for a writer's lock (none: it
  // fails at once).
  explicit StoreLook(const std::filesystem::path& file,
                     std::chrono::milliseconds busy_wait = std::chrono::milliseconds(0)) {
    opened_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (opened_ && busy_wait.count() > 0) {
      sqlite3_busy_timeout(db_, static_cast<int>(busy_wait.count()));
    }
  }
  ~StoreLook() { sqlite3_close(db_); }
  StoreLook(const StoreLook&) = delete;
  StoreLook& operator=(const StoreLook&) = delete;

  bool is_open() const { return opened_; }

  // Calls `row(statement)` for each row of `sql`; false when the store is not
  // open or the statement does not prepare.
  template <typename F>
  bool each_row(const std::string& sql, F&& row) {
    if (!opened_) return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return false;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
    return true;
  }

  // Every row of `sql`, each made by `read(statement)`.
  template <typename Row, typename F>
  std::vector<Row> rows(const std::string& sql, F&& read) {
    std::vector<Row> out;
    (void)each_row(sql, [&](sqlite3_stmt* st) { out.push_back(read(st)); });
    return out;
  }

  // The first column of the first row as a number; none without a row.
  std::optional<long long> number(const std::string& sql) {
    std::optional<long long> n;
    (void)each_row(sql, [&](sqlite3_stmt* st) {
      if (!n) n = sqlite3_column_int64(st, 0);
    });
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  bool opened_ = false;
};

}  // namespace fw::testing
