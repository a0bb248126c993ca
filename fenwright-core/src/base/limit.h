// Running work under a time limit with abandonment: the work runs on its own
// task; when the limit passes first, its token is cancelled and the caller
// returns at once while the work may run on (it must keep what it touches
// alive through shared_ptrs). A result that is ready at the deadline wins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/oneshot.h"
#include "base/task.h"

namespace fw {

// Ready: the work finished; Gone: it ended without a result (it threw),
// reported at once.
template <typename T>
struct LimitResult {
  WaitOutcome outcome;
  std::optional<T> value;  // set when Ready
};

// fn gets a child of `token` that is cancelled on time-out or when `token`
// is. The caller's wait also ends when `token` is cancelled.
template <typename T>
LimitResult<T> run_with_limit(std::string name, Millis limit, const CancelToken& token,
                              std::function<T(const CancelToken&)> fn) {
  auto work_token = token.child();
  auto [tx, rx] = make_oneshot<T>();
  auto sender = std::make_shared<OneShotSender<T>>(std::move(tx));
  // The task alone owns fn, the work token and the sender (so a throwing fn
  // shows as the sender gone); the caller may return while it runs on.
  spawn_task(std::move(name), [fn = std::move(fn), work_token,
                               sender = std::move(sender)]() mutable {
    try {
      sender->send(fn(work_token));
    } catch (...) {
      // The receiver sees the sender go.
    }
    sender.reset();
  }).detach();
  auto r = rx.recv(deadline_in(limit), token);
  if (r.outcome == WaitOutcome::Ready) return {WaitOutcome::Ready, std::move(r.value)};
  work_token.cancel();
  return {r.outcome, std::nullopt};
}

}  // namespace fw
