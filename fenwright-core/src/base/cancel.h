// Cooperative cancellation. A CancelToken is a cheap shared handle; copies see
// the same state. Cancelling a token cancels every child made from it;
// callbacks registered with on_cancel run once, on the cancelling thread (or
// at once, on the registering thread, when the token is already cancelled).
// Callbacks never run under a lock of the token, so they may use the token.
// Destroying a CancelRegistration while its callback runs on another thread
// waits for the callback to return (on the callback's own thread it does not
// wait). An exception thrown by a callback is swallowed. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace fw {

class CancelToken;

// Keeps a callback registered; unregisters it on destruction.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancelToken;
  std::shared_ptr<void> state_;  // the std::stop_callback; destroying it unregisters
};

class CancelToken {
 public:
  CancelToken();  // a new root token, not cancelled

  // A token that is cancelled when this one is (and can be cancelled alone).
  CancelToken child() const;

  void cancel() const;
  bool is_cancelled() const;

  // Runs fn when the token is cancelled; at once if it already is.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // The underlying stop token, for waits that take a std::stop_token
  // (std::condition_variable_any::wait_until).
  std::stop_token stop_token() const;

  // A token that is never cancelled by anyone else (a fresh root).
  static CancelToken none() { return CancelToken(); }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace fw
