/*
 * Lets environment variables drive the page for a self-test. The hook reads them once on the
 * calling thread, and a detached thread sleeps and then evaluates the script, so set-up is not
 * held up by the delay.
 */
#include "app/autotest.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "base/utf8.h"

namespace corvane::app {

namespace {

std::optional<std::string> unicode_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An empty value still counts as set, because callers test only whether a value is present.
  if (v == nullptr || !fw::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

template <typename F>
void start_detached(F&& body) {
  // std::thread throws system_error when no thread can be started; that ends the program here.
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

void eval_in_main(const shell::AppHandle& app, std::string script) {
  if (!app.has_window(shell::kMainWindow)) return;
  (void)app.eval(shell::kMainWindow, std::move(script));
}

}  // namespace

void autotest_ask_thread(shell::AppHandle app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  eval_in_main(app, std::string(kAutotestQuestion));
}

void autotest_eval_thread(shell::AppHandle app, std::string script,
                          std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  eval_in_main(app, std::move(script));
}

std::expected<void, std::string> autotest_hook_with(const shell::AppHandle& app,
                                                    const AutotestSettings& settings) {
  if (unicode_env(kAutotestVar)) {
    // The delay and handle are captured by value because the thread outlives this call and the
    // temporary settings autotest_hook passes.
    start_detached([app, d = settings.ask_delay] { autotest_ask_thread(app, d); });
    return {};
  }
  if (auto js = unicode_env(kAutotestJsVar)) {
    start_detached([app, s = std::move(*js), d = settings.eval_delay]() mutable {
      autotest_eval_thread(app, std::move(s), d);
    });
  }
  return {};
}

std::expected<void, std::string> autotest_hook(const shell::AppHandle& app) {
  return autotest_hook_with(app, {});
}

}  // namespace corvane::app
