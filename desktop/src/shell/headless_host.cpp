/*
 * Stands in for a real window by recording what the application sends out and feeding calls in.
 * Events and scripts go from an AppHandle to Impl, which appends them under one mutex and wakes
 * waiters; the query methods copy those lists or wait on the same condition variable. Page calls
 * go the other way through deliver, which blocks on a private slot until the reply arrives. No
 * script is executed, and hooks and the command handler run on the calling thread.
 */
#include "shell/headless_host.h"

#include <algorithm>

namespace corvane::shell {

struct HeadlessHost::Impl final : Host {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Emitted> emitted;
  std::vector<Evaluated> evaluated;
  std::vector<std::string> windows{std::string(kMainWindow)};
  std::optional<std::string> emit_error;

  // A forced failure records nothing and wakes no waiter. The window list is not consulted, so
  // events are still recorded after the window has closed.
  std::expected<void, std::string> emit_to_windows(std::string_view event,
                                                   std::string_view payload_json) override {
    std::lock_guard lock(mu);
    if (emit_error) return std::unexpected(*emit_error);
    emitted.push_back({std::string(event), std::string(payload_json)});
    cv.notify_all();
    return {};
  }

  std::expected<void, std::string> eval(std::string_view window, std::string script) override {
    std::lock_guard lock(mu);
    if (std::ranges::find(windows, window) == windows.end())
      return std::unexpected("no window " + std::string(window));
    evaluated.push_back({std::string(window), std::move(script)});
    cv.notify_all();
    return {};
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mu);
    return std::ranges::find(windows, label) != windows.end();
  }

  void request_close(std::string_view window) override;
  App* app = nullptr;  // set by start; the host never outlives its driver
};

// The mutex is held only for the erase, since a hook may emit or call has_window and would block
// on it. During CloseRequested the window still exists; during Destroyed it is gone. A later
// request for the same label finds no window and does nothing.
void HeadlessHost::Impl::request_close(std::string_view window) {
  if (!has_window(window) || !app) return;
  app->window_event(window, {WindowEventKind::CloseRequested});
  {
    std::lock_guard lock(mu);
    std::erase(windows, std::string(window));
  }
  app->window_event(window, {WindowEventKind::Destroyed});
}

json HeadlessHost::Emitted::payload() const {
  auto v = fw::parse_json(payload_json);
  return v ? *v : json();
}

std::unique_ptr<HeadlessHost> HeadlessHost::start(AppBuilder builder) {
  std::unique_ptr<HeadlessHost> host(new HeadlessHost());
  host->app_ = App::make(std::move(builder));
  host->impl_ = std::make_shared<Impl>();
  // The back pointer and the attachment come before setup, so a setup hook can already emit,
  // evaluate or close the window.
  host->impl_->app = host->app_.get();
  host->app_->attach(host->impl_);
  host->setup_result_ = host->app_->run_setup();
  return host;
}

HeadlessHost::~HeadlessHost() {
  if (app_) app_->detach();
}

std::optional<HeadlessHost::Answer> HeadlessHost::deliver(CommandCall call, Millis wait) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  // Shared with the reply callback, so an answer that comes after the timeout still writes to live
  // memory.
  auto slot = std::make_shared<Slot>();
  call.reply = Reply([slot](bool ok, json value) {
    std::lock_guard lock(slot->mu);
    slot->answer = Answer{ok, std::move(value)};
    slot->cv.notify_all();
  });
  app_->deliver_command(std::move(call));
  std::unique_lock lock(slot->mu);
  // An answer given during deliver_command is already in the slot, so the predicate ends the wait
  // at once.
  slot->cv.wait_for(lock, wait, [&] { return slot->answer.has_value(); });
  return slot->answer;
}

std::optional<HeadlessHost::Answer> HeadlessHost::invoke(std::string name, json args,
                                                         Millis wait) {
  return deliver({std::move(name), std::move(args), {}}, wait);
}

std::optional<HeadlessHost::Answer> HeadlessHost::invoke_raw(std::string name, std::string bytes,
                                                             Millis wait) {
  return deliver({std::move(name), RawBytes{std::move(bytes)}, {}}, wait);
}

void HeadlessHost::request_close(std::string_view window) { impl_->request_close(window); }

std::vector<HeadlessHost::Emitted> HeadlessHost::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->emitted;
}

std::vector<HeadlessHost::Emitted> HeadlessHost::events(std::string_view name) const {
  std::vector<Emitted> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& e : impl_->emitted)
    if (e.event == name) out.push_back(e);
  return out;
}

// Counts from the start of the recording, not from this call: after one earlier event, waiting for
// the next needs a count of 2.
bool HeadlessHost::wait_for_events(std::string_view name, std::size_t count, Millis wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               impl_->emitted, [&](const Emitted& e) { return e.event == name; })) >= count;
  });
}

std::vector<HeadlessHost::Evaluated> HeadlessHost::evals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->evaluated;
}

bool HeadlessHost::wait_for_evals(std::size_t count, Millis wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->evaluated.size() >= count; });
}

void HeadlessHost::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(impl_->mu);
  impl_->emit_error = std::move(error);
}

}  // namespace corvane::shell
