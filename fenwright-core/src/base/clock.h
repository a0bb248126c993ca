// Wall and monotonic clocks, both replaceable in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace fw::clock {

using MonoTime = std::chrono::steady_clock::time_point;

// Milliseconds / whole seconds since 1970 (wall clock).
std::int64_t now_millis();
std::int64_t now_seconds();

// Monotonic time, for deadlines and durations.
MonoTime mono_now();

// Replace the wall clock (milliseconds since 1970) while the object lives; the
// replaced clock comes back on destruction. Nest scopes on one thread only
// (LIFO); meant for tests. The function may be called from any thread.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(std::function<std::int64_t()> millis);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  std::shared_ptr<std::function<std::int64_t()>> prev_;
};

// Replace the monotonic clock while the object lives (tests only). Waits in
// the kit still sleep in real time; this only changes what mono_now() reads.
class ScopedMonoClock {
 public:
  explicit ScopedMonoClock(std::function<MonoTime()> now);
  ~ScopedMonoClock();
  ScopedMonoClock(const ScopedMonoClock&) = delete;
  ScopedMonoClock& operator=(const ScopedMonoClock&) = delete;

 private:
  std::shared_ptr<std::function<MonoTime()>> prev_;
};

// Beijing time (UTC+8, no daylight saving) from whole seconds since 1970.
struct BeijingTime {
  int hour;     // 0-23
  int minute;   // 0-59
  int weekday;  // 0 = Monday ... 6 = Sunday
};
BeijingTime beijing_time(std::int64_t unix_seconds);

}  // namespace fw::clock
