// Cooperative cancellation. A CancelToken is a cheap shared handle; copies see
// the same state. Cancelling a token cancels every child made from it;
// callbacks registered with on_cancel run once, on the cancelling thread (or
// at once when the token is already cancelled). Thread-safe.
#pragma once

#include <functional>
#include <memory>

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
  struct State;
  std::shared_ptr<void> state_;
  unsigned long id_ = 0;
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

  // A token that is never cancelled by anyone else (a fresh root).
  static CancelToken none() { return CancelToken(); }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace fw
