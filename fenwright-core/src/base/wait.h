// Blocking waits that end early on a deadline or a cancelled token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/cancel.h"
#include "base/clock.h"

namespace fw {

using Millis = std::chrono::milliseconds;

// How a wait of the kit ended (wait_until, a one-shot receive, a limited run).
enum class WaitOutcome : std::uint8_t {
  Ready,      // what was awaited came: the condition holds, the value or result is there
  TimedOut,   // the deadline or limit passed first
  Cancelled,  // the caller's token was cancelled first
  Gone,       // the other side ended without a result (a sender dropped, work that threw)
};

// Sleeps for d; returns false when the token was cancelled first.
bool sleep_for(Millis d, const CancelToken& token);

// Waits on cv until pred() holds, the deadline passes or the token is
// cancelled. lock must hold cv's mutex (it is held again on return). pred is
// checked first and once more at the end, so a result that arrives together
// with the deadline wins.
// Never Gone.
WaitOutcome wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                       clock::MonoTime deadline, const CancelToken& token,
                       const std::function<bool()>& pred);

// A deadline d from now (saturating for very large d).
clock::MonoTime deadline_in(Millis d);
inline constexpr Millis kForever{std::chrono::hours(24 * 365 * 10)};

}  // namespace fw
