// A thread that cancels a token after a delay, for tests of a wait that a
// cancel must end. It keeps when it cancelled, for tests that measure how
// soon the wait woke.
#pragma once

#include <chrono>
#include <thread>

#include "base/cancel.h"

namespace fw::testing {

class CancelAfter {
 public:
  // Sleeps `delay` on a thread of its own, then cancels `token`.
  CancelAfter(CancelToken token, std::chrono::milliseconds delay);
  ~CancelAfter();  // joins
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  // Waits for the cancel to have happened.
  void join();
  // The moment just before the cancel; read it after join().
  std::chrono::steady_clock::time_point cancelled_at() const { return cancelled_at_; }

 private:
  std::chrono::steady_clock::time_point cancelled_at_{};
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace fw::testing
