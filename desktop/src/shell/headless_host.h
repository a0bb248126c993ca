// A window host without a window, for tests: it builds the application from
// its AppBuilder, "opens" the window "main", runs the setup hook, and lets the
// test deliver page commands, request a window close and read back every
// window event and script evaluation, in order. The thread that calls
// start/invoke/request_close plays the host's own thread.
//
// Thread rules: every member may be called from any thread; the recorded
// lists are guarded by one mutex held only to copy or append.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_port.h"

namespace corvane::shell {

class HeadlessHost {
 public:
  using Millis = std::chrono::milliseconds;

  struct Answer {
    bool ok = false;
    json value;  // the reply, or (not ok) a JSON string with the error text
    std::string error() const { return value.is_string() ? value.get<std::string>() : ""; }
  };
  struct Emitted {
    std::string event;
    std::string payload_json;
    json payload() const;  // parsed (null when it does not parse)
  };

  // Builds the app, attaches the host with its window "main" and runs the
  // setup hook; its result is kept (setup_result()).
  static std::unique_ptr<HeadlessHost> start(AppBuilder builder);
  ~HeadlessHost();  // detaches the host: later emits and evals fail
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  AppHandle app() const { return app_->handle(); }
  const std::expected<void, std::string>& setup_result() const { return setup_result_; }

  // Delivers a call (on this thread) and waits up to `wait` for its answer;
  // none when it did not come in time.
  std::optional<Answer> invoke(std::string name, json args = json(),
                               Millis wait = Millis(60'000));
  std::optional<Answer> invoke_raw(std::string name, std::string bytes,
                                   Millis wait = Millis(60'000));

  // A close request for the window: every window-event hook runs, then the
  // window is gone (has_window false, evals fail).
  void request_close(std::string_view window = kMainWindow);

  std::vector<Emitted> events() const;
  std::vector<Emitted> events(std::string_view name) const;
  // Waits until at least `count` events named `name` were emitted.
  bool wait_for_events(std::string_view name, std::size_t count, Millis wait) const;

  // Scripts evaluated in a window, with the window's label.
  struct Evaluated {
    std::string window;
    std::string script;
  };
  std::vector<Evaluated> evals() const;
  bool wait_for_evals(std::size_t count, Millis wait) const;

  // Makes every later emit fail with this text (none: succeed again).
  void fail_emits(std::optional<std::string> error);

  struct Impl;

 private:
  HeadlessHost() = default;
  std::shared_ptr<App> app_;
  std::shared_ptr<Impl> impl_;
  std::expected<void, std::string> setup_result_;
  std::optional<Answer> deliver(CommandCall call, Millis wait);
};

}  // namespace corvane::shell
