#include "base/cancel.h"

#include <exception>
#include <utility>

namespace fw {

namespace {

// The callback type stored in a std::stop_callback. Swallowing exceptions
// keeps a throwing callback from terminating the process (stop_callback
// invocation is noexcept).
struct SafeCallback {
  std::function<void()> fn;
  void operator()() noexcept {
    try {
      if (fn) fn();
    } catch (...) {
    }
  }
};

using StopCallback = std::stop_callback<SafeCallback>;

// A callback may drop the last handle of the token being cancelled (and its
// other registrations); the local copy keeps the stop state alive until the
// remaining callbacks have run.
void request_stop(const std::stop_source& source) {
  std::stop_source keep = source;
  keep.request_stop();
}

}  // namespace

// A child owns a stop_callback on its parent's stop state that forwards the
// parent's cancel; the callback is unregistered when the child state dies, so
// short-lived children of a long-lived parent leave nothing behind.
struct CancelToken::State {
  std::stop_source source;
  std::unique_ptr<StopCallback> parent_link;
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  reset();
}

void CancelRegistration::reset() {
  state_.reset();
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto s = std::make_shared<State>();
  // Copying the stop_source (not the State) avoids a reference cycle.
  s->parent_link = std::make_unique<StopCallback>(
      state_->source.get_token(), SafeCallback{[src = s->source] { request_stop(src); }});
  return CancelToken(std::move(s));
}

void CancelToken::cancel() const {
  request_stop(state_->source);
}

bool CancelToken::is_cancelled() const {
  return state_->source.stop_requested();
}

std::stop_token CancelToken::stop_token() const {
  return state_->source.get_token();
}

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  CancelRegistration reg;
  // Constructing the stop_callback runs fn at once when already cancelled.
  reg.state_ =
      std::make_shared<StopCallback>(state_->source.get_token(), SafeCallback{std::move(fn)});
  return reg;
}

}  // namespace fw
