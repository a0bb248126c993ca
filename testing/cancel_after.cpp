/*
 * Runs the delay and the cancel on one thread; the time is stamped first, so a waiter woken by the
 * cancel cannot precede it.
 */
#include "testing/cancel_after.h"

#include <utility>

namespace fw::testing {

CancelAfter::CancelAfter(CancelToken token, std::chrono::milliseconds delay)
    : thread_([this, token = std::move(token), delay] {
        std::this_thread::sleep_for(delay);
        cancelled_at_ = std::chrono::steady_clock::now();
        token.cancel();
      }) {}

CancelAfter::~CancelAfter() {
  join();
}

void CancelAfter::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace fw::testing
