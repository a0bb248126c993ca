// One-shot channel: one value from a sender to a receiver. The receiver tells
// "answered" (Ready), "timed out", "cancelled" and "sender gone" (Gone) apart.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wait.h"

namespace fw {

template <typename T>
struct RecvResult {
  WaitOutcome outcome;
  std::optional<T> value;  // set when Ready
};

namespace detail {
template <typename T>
struct OneShotState {
  std::mutex m;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers v; false when already sent or the receiver is gone.
  bool send(T v) {
    if (!s_) return false;
    std::unique_lock l(s_->m);
    if (s_->value || s_->receiver_gone || s_->sender_gone) return false;
    s_->value = std::move(v);
    s_->sender_gone = true;
    s_->cv.notify_all();
    return true;
  }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);  // keeps the mutex alive until the lock is released
    std::lock_guard l(s->m);
    s->sender_gone = true;
    s->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  RecvResult<T> recv(clock::MonoTime deadline, const CancelToken& token) {
    if (!s_) return {WaitOutcome::Gone, std::nullopt};
    std::unique_lock l(s_->m);
    const WaitOutcome waited = wait_until(
        s_->cv, l, deadline, token, [this] { return s_->value.has_value() || s_->sender_gone; });
    if (s_->value) {
      auto v = std::move(s_->value);
      s_->value.reset();
      return {WaitOutcome::Ready, std::move(v)};
    }
    if (s_->sender_gone) return {WaitOutcome::Gone, std::nullopt};
    return {waited, std::nullopt};
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);  // keeps the mutex alive until the lock is released
    std::lock_guard l(s->m);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace fw
