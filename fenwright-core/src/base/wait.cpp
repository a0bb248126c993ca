#include "base/wait.h"

namespace fw {

// The stop_token overload of condition_variable_any synchronises the cancel
// wake-up through the variable's own internal mutex, so the cancelling thread
// never needs the caller's lock (no lost wake-up, no deadlock when the token
// is cancelled by a thread that holds nothing, or by pred itself).
WaitOutcome wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                       clock::MonoTime deadline, const CancelToken& token,
                       const std::function<bool()>& pred) {
  if (pred()) return WaitOutcome::Ready;
  if (token.is_cancelled()) return WaitOutcome::Cancelled;
  if (cv.wait_until(lock, token.stop_token(), deadline, pred)) return WaitOutcome::Ready;
  if (pred()) return WaitOutcome::Ready;
  return token.is_cancelled() ? WaitOutcome::Cancelled : WaitOutcome::TimedOut;
}

bool sleep_for(Millis d, const CancelToken& token) {
  if (token.is_cancelled()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_until(l, token.stop_token(), deadline_in(d), [] { return false; });
  return !token.is_cancelled();
}

clock::MonoTime deadline_in(Millis d) {
  // Real steady time: waits sleep in real time even when a test replaces
  // clock::mono_now().
  const auto now = std::chrono::steady_clock::now();
  if (d <= Millis::zero()) return now;
  const auto room = clock::MonoTime::max() - now;
  if (std::chrono::duration_cast<Millis>(room) <= d) return clock::MonoTime::max();
  return now + d;
}

}  // namespace fw
