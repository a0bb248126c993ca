// A value under its own blocking lock, reached only through it: the engine's
// run tables and the desktop's shared fields.
//
// Thread rules: every member may be called from any thread. get() and set()
// hold the lock to copy or replace the value; with() holds it for its
// callback, which must not take the same lock again (a callback may take
// another Locked's lock only in the order its owner documents); wait()
// releases it while it sleeps.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/wait.h"

namespace fw {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs fn(value&) with the lock held and gives its result.
  template <typename F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // Waits on `changed` until done(value) holds, the deadline passes or the
  // token is cancelled, as wait_until does (done is looked at first and once
  // more at the end). Whoever changes the value notifies `changed` inside
  // with(), so no change is missed.
  template <typename Done>
  WaitOutcome wait(std::condition_variable_any& changed, clock::MonoTime deadline,
                   const CancelToken& token, Done&& done) const {
    std::unique_lock lock(mu_);
    return wait_until(changed, lock, deadline, token, [&] { return done(std::as_const(value_)); });
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace fw
