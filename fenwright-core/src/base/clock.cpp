#include "base/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace fw::clock {
namespace {

// Overrides are rare (tests), so the plain path reads one atomic flag; the
// function itself is copied out under the mutex so that a scope ending on one
// thread never frees a function another thread is still calling.
template <typename Fn>
struct Override {
  std::atomic<bool> active{false};
  std::mutex mu;
  std::shared_ptr<Fn> fn;

  // Installs f and hands back the function it replaces.
  std::shared_ptr<Fn> set(std::shared_ptr<Fn> f) {
    std::lock_guard lock(mu);
    std::swap(fn, f);
    active.store(fn != nullptr, std::memory_order_release);
    return f;
  }
  std::shared_ptr<Fn> get() {
    std::lock_guard lock(mu);
    return fn;
  }
};

Override<std::function<std::int64_t()>>& wall_override() {
  static Override<std::function<std::int64_t()>> o;
  return o;
}

Override<std::function<MonoTime()>>& mono_override() {
  static Override<std::function<MonoTime()>> o;
  return o;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t now_millis() {
  auto& o = wall_override();
  if (o.active.load(std::memory_order_acquire)) {
    if (auto fn = o.get()) return (*fn)();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_seconds() {
  return floor_div(now_millis(), 1000);
}

MonoTime mono_now() {
  auto& o = mono_override();
  if (o.active.load(std::memory_order_acquire)) {
    if (auto fn = o.get()) return (*fn)();
  }
  return std::chrono::steady_clock::now();
}

ScopedWallClock::ScopedWallClock(std::function<std::int64_t()> millis)
    : prev_(
          wall_override().set(std::make_shared<std::function<std::int64_t()>>(std::move(millis)))) {
}
ScopedWallClock::~ScopedWallClock() {
  wall_override().set(std::move(prev_));
}

ScopedMonoClock::ScopedMonoClock(std::function<MonoTime()> now)
    : prev_(mono_override().set(std::make_shared<std::function<MonoTime()>>(std::move(now)))) {}
ScopedMonoClock::~ScopedMonoClock() {
  mono_override().set(std::move(prev_));
}

BeijingTime beijing_time(std::int64_t unix_seconds) {
  constexpr std::int64_t kOffset = 8 * 3600;
  constexpr std::int64_t kDay = 86400;
  const std::int64_t local = unix_seconds + kOffset;
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t secs = local - days * kDay;
  // 1970-01-01 was a Thursday: 3 when Monday is 0.
  const std::int64_t weekday = ((days % 7) + 7 + 3) % 7;
  return BeijingTime{static_cast<int>(secs / 3600), static_cast<int>(secs % 3600 / 60),
                     static_cast<int>(weekday)};
}

}  // namespace fw::clock
