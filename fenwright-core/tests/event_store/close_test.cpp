// Closing the store at the program's exit: the journal moved into the
// database file, the connection closed, every later operation refused.
#include "event_store/event_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store_fixture.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using store_test::Peek;
using store_test::TempDir;

// A copy of the database file alone, as a user's backup takes it.
fs::path copy_alone(const fs::path& db, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / db.filename();
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
  return copy;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void fill(EventStore& store, const std::string& sid) {
  ASSERT_TRUE(create_session(store, sid, std::nullopt, "agent", std::nullopt));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(append_event(store, sid, "t1", "text", R"({"content":"piece"})"));
  ASSERT_TRUE(append_message(store, {.id = sid + "-m1", .session_id = sid, .role = "user",
                                     .content = "你好"}));
  start_turn_usage(store, "t1", sid);
  finish_turn_usage(store, {.turn_id = "t1", .status = "completed"});
}

TEST(CloseEventStore, LeavesEveryRowInTheDatabaseFile) {
  TempDir dir;
  const fs::path db = dir.path() / "events.db";
  const fs::path wal = db.string() + "-wal";
  auto opened = open_event_store(db);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto store = *opened;
  fill(*store, "s1");
  // Before the close the rows live in the journal: a copy of the file alone
  // has no session table even.
  ASSERT_GT(size_or_zero(wal), 0u);
  {
    Peek before(copy_alone(db, dir.path() / "before"));
    EXPECT_EQ(before.query("SELECT name FROM sqlite_master WHERE name = 'session'").size(), 0u);
  }

  ASSERT_TRUE(close_event_store(*store).has_value());
  EXPECT_FALSE(fs::exists(wal)) << "the last connection's close removes the journal";
  Peek after(copy_alone(db, dir.path() / "after"));
  EXPECT_EQ(after.scalar("SELECT count(*) FROM session"), "1");
  EXPECT_EQ(after.scalar("SELECT count(*) FROM event WHERE session_id = 's1'"), "20");
  EXPECT_EQ(after.scalar("SELECT content FROM message"), "你好");
  EXPECT_EQ(after.scalar("SELECT status FROM turn_usage"), "completed");
}

TEST(CloseEventStore, WithAnotherConnectionOpenTheJournalIsStillEmptied) {
  TempDir dir;
  const fs::path db = dir.path() / "events.db";
  auto opened = open_event_store(db);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto store = *opened;
  Peek other(db);  // another program's connection, idle
  fill(*store, "s1");
  ASSERT_TRUE(close_event_store(*store).has_value());
  EXPECT_EQ(size_or_zero(db.string() + "-wal"), 0u);
  Peek copy(copy_alone(db, dir.path() / "copy"));
  EXPECT_EQ(copy.scalar("SELECT count(*) FROM event"), "20");
}

TEST(CloseEventStore, AClosedStoreRefusesEveryOperation) {
  TempDir dir;
  const fs::path db = dir.path() / "events.db";
  auto opened = open_event_store(db);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto store = *opened;
  fill(*store, "s1");
  ASSERT_TRUE(close_event_store(*store).has_value());
  ASSERT_TRUE(close_event_store(*store).has_value());  // again: nothing to do

  const std::string refused = std::string("DB 锁失败: ") + std::string(kStoreClosed);
  auto ev = append_event(*store, "s1", "t2", "text", "{}");
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error(), refused);
  auto msgs = load_messages(*store, "s1");
  ASSERT_FALSE(msgs.has_value());
  EXPECT_EQ(msgs.error(), refused);
  auto made = create_session(*store, "s2", std::nullopt, "agent", std::nullopt);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), refused);
  // The usage writers do nothing.
  start_turn_usage(*store, "t2", "s1");
  store.reset();  // the last holder goes: nothing is closed twice

  Peek peek(db);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM event"), "20");
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM turn_usage"), "1");
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM session"), "1");
}

}  // namespace
}  // namespace fw
