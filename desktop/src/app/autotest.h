// Self-test hooks: CORVANE_AUTOTEST puts the built-in question to the agent
// through the page (3 s after set-up); otherwise CORVANE_AUTOTEST_JS is
// evaluated in the page (2 s after set-up). A variable that is absent or not
// valid UTF-8 counts as not set; when neither is set nothing happens.
//
// Thread rules: the hook runs on the window thread and starts at most one
// detached thread, which touches the window only through AppHandle::eval.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "shell/shell_port.h"

namespace corvane::app {

inline constexpr std::string_view kAutotestVar = "CORVANE_AUTOTEST";
inline constexpr std::string_view kAutotestJsVar = "CORVANE_AUTOTEST_JS";
inline constexpr std::string_view kAutotestQuestion =
    "ask('Explain what Corvane is in one sentence')";

struct AutotestSettings {
  std::chrono::milliseconds ask_delay{3000};
  std::chrono::milliseconds eval_delay{2000};
};

// The shell's setup hook; always succeeds.
std::expected<void, std::string> autotest_hook(const shell::AppHandle& app);
std::expected<void, std::string> autotest_hook_with(const shell::AppHandle& app,
                                                    const AutotestSettings& settings);

// Thread bodies: wait, then evaluate in the window "main" (nothing when it
// is gone; the evaluation's outcome is dropped).
void autotest_ask_thread(shell::AppHandle app, std::chrono::milliseconds delay);
void autotest_eval_thread(shell::AppHandle app, std::string script,
                          std::chrono::milliseconds delay);

}  // namespace corvane::app
