// The program's end and its store: once the turns are stopped, the store's
// journal goes into events.db and the store is closed, within its bound even
// when something keeps the store busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_loop/runtime.h"
#include "app/shutdown.h"
#include "app_fixture.h"
#include "event_store/event_store.h"
#include "testing/eventually.h"
#include "testing/store_look.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::testing::eventually;
using testing::make_test_state;
using testing::TempDir;

// A count from `db` opened alone, without the journal beside it.
long long count_alone(const fs::path& db, const fs::path& folder, const char* sql) {
  fs::create_directories(folder);
  const fs::path copy = folder / "events.db";
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
  return fw::testing::StoreLook(copy).number(sql).value_or(-1);
}

struct StoredState {
  fs::path db;
  std::shared_ptr<fw::EventStore> store;
  std::shared_ptr<DesktopState> state;
};

StoredState state_with_store(const fs::path& home) {
  StoredState s;
  s.db = home / "events.db";
  auto opened = fw::open_event_store(s.db);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  if (!opened) return s;
  s.store = *opened;
  s.state = make_test_state(home, "https://api.test/v1", fw::new_agent_runtime(s.store));
  EXPECT_TRUE(fw::create_session(*s.store, "s1", std::nullopt, "corvane-desktop", std::nullopt));
  EXPECT_TRUE(fw::append_message(*s.store, {.id = "m1", .session_id = "s1", .role = "user",
                                            .content = "hello"}));
  return s;
}

bool closed(fw::EventStore& store) {
  auto r = fw::append_event(store, "s1", "t", "text", "{}");
  return !r && r.error().ends_with(fw::kStoreClosed);
}

TEST(ShutdownStore, TheEndLeavesTheStoreWholeInItsFile) {
  TempDir home;
  auto s = state_with_store(home.path());
  ASSERT_TRUE(s.state);
  ASSERT_EQ(count_alone(s.db, home.path() / "before", "SELECT count(*) FROM message"), -1)
      << "the rows were in the file before the end already";
  shut_down(*s.state, nullptr);
  EXPECT_FALSE(fs::exists(s.db.string() + "-wal"));
  EXPECT_EQ(count_alone(s.db, home.path() / "after", "SELECT count(*) FROM message"), 1);
  EXPECT_TRUE(closed(*s.store));
}

// A store operation that does not end (here a test holding the store's lock)
// holds the end up no longer than its bound; the close happens once it ends.
TEST(ShutdownStore, ABusyStoreHoldsTheEndUpOnlyForItsBound) {
  TempDir home;
  auto s = state_with_store(home.path());
  ASSERT_TRUE(s.state);
  s.state->settings.exit_store_wait = 200ms;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // Held until released, or for 10 s (so an unbounded end shows as a slow one).
  std::thread holder([&] {
    (void)fw::run_under_store_lock(*s.store, [&] {
      holding = true;
      (void)eventually([&] { return release.load(); }, 10s, 10ms);
    });
  });
  if (!eventually([&] { return holding.load(); }, 30s, 5ms)) {
    release = true;
    holder.join();
    FAIL() << "the store's lock was never taken";
  }
  const auto start = std::chrono::steady_clock::now();
  shut_down(*s.state, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << "the end waited for the store";
  EXPECT_TRUE(fs::exists(s.db.string() + "-wal"));
  release = true;
  holder.join();
  // The abandoned close still runs once the store is free.
  (void)eventually([&] { return closed(*s.store); }, 30s, 20ms);
  EXPECT_TRUE(closed(*s.store));
}

}  // namespace
}  // namespace corvane::app
