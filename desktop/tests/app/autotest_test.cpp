// The self-test hooks: which variable wins, what is evaluated in the window
// "main", and nothing at all when neither variable is set.
#include "app/autotest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "shell/headless_host.h"
#include "testing/scoped_env.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

using fw::testing::ScopedEnv;

TEST(Autotest, VariablesDecideWhatIsEvaluated) {
  // Even added together these delays come to 30 ms, so the 200 ms wait for the case that evaluates
  // nothing outlasts them.
  const AutotestSettings quick{.ask_delay = 20ms, .eval_delay = 10ms};
  struct Case {
    const char* name;
    std::optional<std::string> autotest, js;
    std::optional<std::string> want;  // the one script evaluated, or none
  };
  const std::string question(kAutotestQuestion);
  // Set but empty still counts as set for CORVANE_AUTOTEST, while a value that is not UTF-8 counts
  // as absent: with "\xff" and "go()" the script is what runs.
  const Case cases[] = {
      {"neither set: nothing", std::nullopt, std::nullopt, std::nullopt},
      {"CORVANE_AUTOTEST empty: the question", "", std::nullopt, question},
      {"both set: only the question", "1", "document.title='x'", question},
      {"CORVANE_AUTOTEST not UTF-8: the script", "\xff", "go()", "go()"},
      {"an empty script is evaluated", std::nullopt, "", ""},
      {"a script that is not UTF-8 is not", std::nullopt, "\xfe", std::nullopt},
  };
  const ScopedEnv autotest{std::string(kAutotestVar)};
  const ScopedEnv js{std::string(kAutotestJsVar)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set anew for every case, before the host starts, so no value is left over
    // from the case before.
    autotest.set(c.autotest);
    js.set(c.js);
    shell::AppBuilder b;
    b.setup([&](const shell::AppHandle& app) { return autotest_hook_with(app, quick); });
    auto host = shell::HeadlessHost::start(std::move(b));
    ASSERT_TRUE(host->setup_result().has_value());
    if (c.want) {
      ASSERT_TRUE(host->wait_for_evals(1, 10s));
      auto evals = host->evals();
      // The wait ends at the first evaluation; the exact count then catches a question and a
      // script both being run.
      ASSERT_EQ(evals.size(), 1u);
      EXPECT_EQ(evals[0].window, "main");
      EXPECT_EQ(evals[0].script, *c.want);
    } else {
      EXPECT_FALSE(host->wait_for_evals(1, 200ms));
    }
  }
  EXPECT_EQ(question.size(), 46u);
}

TEST(Autotest, WaitsItsDelayAndEndsQuietlyWithoutAWindow) {
  const ScopedEnv autotest{std::string(kAutotestVar), ""};
  shell::AppBuilder b;
  b.setup([&](const shell::AppHandle& app) {
    // The long ask delay lets request_close come first.
    return autotest_hook_with(app, {.ask_delay = 1000ms, .eval_delay = 10ms});
  });
  auto host = shell::HeadlessHost::start(std::move(b));
  // Closed before the delay is over: the thread finds no window.
  host->request_close();
  // 1500 ms outlasts the 1000 ms and 10 ms delays, so an evaluation that was still going to happen
  // would be recorded by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(host->evals().empty());
}

}  // namespace
}  // namespace corvane::app
