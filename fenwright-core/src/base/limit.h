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

// Failed: the work ended without a result (it threw); reported at once.
enum class LimitOutcome { Finished, TimedOut, Cancelled, Failed };

template <typename T>
struct LimitResult {
  LimitOutcome outcome;
  std::optional<T> value;  // set when Finished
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
  switch (r.status) {
    case RecvStatus::Answered:
      return {LimitOutcome::Finished, std::move(r.value)};
    case RecvStatus::Cancelled:
      work_token.cancel();
      return {LimitOutcome::Cancelled, std::nullopt};
    case RecvStatus::SenderGone:
      work_token.cancel();
      return {LimitOutcome::Failed, std::nullopt};
    case RecvStatus::TimedOut:
      break;
  }
  work_token.cancel();
  return {LimitOutcome::TimedOut, std::nullopt};
}

}  // namespace fw
