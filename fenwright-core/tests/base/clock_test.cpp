/*
 * Checks the wall and monotonic clocks against the system's, their scoped overrides, and the
 * conversion of Unix seconds to a Beijing hour, minute and weekday. An override is a function
 * installed for the life of a scope object and read through now_millis, now_seconds or mono_now,
 * from other threads too. A scope must therefore outlive the reads that expect its value, so the
 * tests keep those reads, and the joins of reading threads, inside the block.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace fw::clock {
namespace {

TEST(Clock, WallClockFollowsSystemClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto ms = now_millis();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);
  const auto s = now_seconds();
  EXPECT_GE(s, before / 1000);
  // The reads of s and of after are separate, and a second may tick over in between; the extra 1
  // allows for that.
  EXPECT_LE(s, after / 1000 + 1);
}

TEST(Clock, WallOverrideNestsAndRestores) {
  const auto real = now_millis();
  {
    // Whole seconds come from the same override: 1'700'000'000'999 ms is cut to 1'700'000'000 s,
    // not rounded up.
    ScopedWallClock outer([] { return std::int64_t{1'700'000'000'999}; });
    EXPECT_EQ(now_millis(), 1'700'000'000'999);
    EXPECT_EQ(now_seconds(), 1'700'000'000);
    {
      ScopedWallClock inner([] { return std::int64_t{-1}; });
      EXPECT_EQ(now_seconds(), -1);  // whole seconds round down before 1970
    }
    EXPECT_EQ(now_millis(), 1'700'000'000'999);
  }
  EXPECT_GE(now_millis(), real);
}

TEST(Clock, MonoOverrideSeenFromOtherThreads) {
  const MonoTime fixed = MonoTime{} + std::chrono::hours(5);
  std::atomic<int> same{0};
  {
    ScopedMonoClock scope([&] { return fixed; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (mono_now() == fixed) ++same;
      });
    }
    // Joined inside the block, so the four reads happen while the override is in force.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(same.load(), 4);
  const auto a = mono_now();
  const auto b = mono_now();
  EXPECT_NE(a, fixed);
  EXPECT_LE(a, b);
}

TEST(Clock, OverrideEndingWhileOtherThreadsRead) {
  // Readers keep calling while scopes come and go; nothing may run a freed function.
  // It asserts nothing itself: it exists for the sanitizer build, where a call
  // into an override whose scope has ended fails it as a use after free.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)now_millis();
  });
  for (int i = 0; i < 200; ++i) {
    ScopedWallClock scope([i] { return std::int64_t{i}; });
    (void)now_millis();
  }
  stop = true;
  reader.join();
}

TEST(Clock, BeijingTimeEdges) {
  struct Case {
    std::int64_t seconds;
    BeijingTime want;
    const char* note;
  };
  // Weekdays count from Monday as 0 and the offset is 28800 s. So -28801 becomes -1, which has to
  // floor to the last second of the day before: 23:59 with weekday 3 - 1 = 2.
  const std::vector<Case> cases = {
      {0, {8, 0, 3}, "1970-01-01 08:00 Thursday"},
      {57599, {23, 59, 3}, "last second of the first Beijing day"},
      {57600, {0, 0, 4}, "Beijing midnight, Friday"},
      {-1, {7, 59, 3}, "one second before 1970"},
      {-28800, {0, 0, 3}, "Beijing midnight of 1970-01-01"},
      {-28801, {23, 59, 2}, "1969-12-31 23:59 Wednesday"},
      {-86400 * 7 - 28801, {23, 59, 2}, "a week earlier, still Wednesday"},
      {1704038399, {23, 59, 6}, "2023-12-31 23:59:59 Sunday"},
      {1704038400, {0, 0, 0}, "2024-01-01 00:00 Monday"},
      {1704067200, {8, 0, 0}, "2024-01-01 00:00 UTC"},
      {1718000000, {14, 13, 0}, "2024-06-10 14:13:20 Monday"},
  };
  for (const auto& c : cases) {
    const BeijingTime t = beijing_time(c.seconds);
    EXPECT_EQ(t.hour, c.want.hour) << c.note;
    EXPECT_EQ(t.minute, c.want.minute) << c.note;
    EXPECT_EQ(t.weekday, c.want.weekday) << c.note;
  }
}

}  // namespace
}  // namespace fw::clock
