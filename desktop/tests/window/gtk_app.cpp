// The program's own page, commands and window-event hooks in the real window
// host on its own X server (Xvfb), its model service a fake on 127.0.0.1:
// after the page's web process dies, the page loaded again shows what the
// next message continues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_loop/runtime.h"
#include "app/desktop_state.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "base/json.h"
#include "event_store/event_store.h"
#include "node/state.h"
#include "shell/gtk_host.h"
#include "testing/eventually.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "window/window_fixture.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;
using namespace window_test;
using fw::testing::FakeModelServer;
using fw::testing::FakeReply;

FakeReply answer(const std::string& text) {
  FakeReply r;
  r.text(text).finish("stop").usage(10, 5, 0).done();
  return r;
}

// What the test sees of the program: the page's command calls by name, the
// page's reports (the test's own command "probe") and the turns that ended.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<json> reports;
  std::size_t turns_done = 0;

  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 90s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  std::size_t count(const std::string& name) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }
};

// The page reports what it shows through the test's command.
constexpr const char* kReport = R"JS(corvane.core.invoke('probe', {
  empty: document.getElementById('empty') !== null,
  messages: document.querySelectorAll('#messages .msg').length,
  entries: document.querySelectorAll('#session-list .sess-item').length,
  active: document.querySelectorAll('#session-list .sess-item.active').length,
}))JS";

// The page comes back after its web process dies as at a start: the empty
// start screen, the old conversation listed but not marked. The program
// starts a new conversation there, as "+ new chat" does, so the next message
// goes out without the conversation the user no longer sees.
TEST(GtkApp, AfterTheWebProcessDiesTheNextMessageStartsWhatThePageShows) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  fw::testing::TempDir home("cv-window-app");
  const fw::testing::ScopedEnv home_env("HOME", home.path().string());
  const fw::testing::ScopedEnv profile_env("USERPROFILE", home.path().string());
  FakeModelServer model;
  auto store = fw::open_event_store(home.path() / "events.db");
  ASSERT_TRUE(store.has_value()) << store.error();
  auto runtime = fw::new_agent_runtime(*store);
  runtime->llm.base_url = model.base_url();
  app::DesktopSettings settings;
  settings.config_file = home.path() / ".corvane" / "config.toml";
  auto state = app::make_desktop_state({.runtime = runtime,
                                        .api_base = model.base_url(),
                                        .api_key = "cvn-window",
                                        .model = "vane-lite",
                                        .default_model = "vane-lite",
                                        .settings = settings});
  auto node_state = node::new_node_state();

  Seen seen;
  AppBuilder b;
  b.manage(state);
  b.manage(node_state);
  b.on_window_event(&app::window_close_stops_node);
  b.on_window_event(&app::page_reload_starts_new_chat);
  b.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    {
      std::lock_guard lock(seen.mu);
      seen.calls.push_back(call.name);
      if (call.name == "probe") seen.reports.push_back(std::get<json>(call.payload));
    }
    seen.cv.notify_all();
    if (call.name != "probe") return app::dispatch_command(app, call);
    call.reply.resolve(nullptr);
    return true;
  });

  std::thread driver;
  std::string failure;
  std::string first_session;
  close_after(b, 170s, [&](const AppHandle& app) {
    (void)app.listen("agent-event", [&](std::string_view, std::string_view payload) {
      if (payload.find("\"TurnComplete\"") == std::string_view::npos) return;
      {
        std::lock_guard lock(seen.mu);
        ++seen.turns_done;
      }
      seen.cv.notify_all();
    });
    driver = std::thread([&, app] {
      auto fail = [&](std::string what) {
        failure = std::move(what);
        app.close_window(kMainWindow);
      };
      auto idle = [&] {
        return fw::testing::eventually(
            [&] { return runtime->running_sessions.with([](const auto& r) { return r.empty(); }); },
            std::chrono::seconds(30), std::chrono::milliseconds(20));
      };
      // A report of the page once it shows `entries` conversations.
      auto report = [&](std::size_t entries) -> std::optional<json> {
        for (int i = 0; i < 100; ++i) {
          const std::size_t before = [&] {
            std::lock_guard lock(seen.mu);
            return seen.reports.size();
          }();
          (void)app.eval(kMainWindow, kReport);
          if (!seen.wait([&] { return seen.reports.size() > before; }, 20s)) return std::nullopt;
          std::lock_guard lock(seen.mu);
          if (seen.reports.back()["entries"] == entries) return seen.reports.back();
          std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
      };
      if (!seen.wait([&] { return seen.count("list_sessions") >= 1; }))
        return fail("the page never started");
      model.enqueue(answer("the first answer"));
      (void)app.eval(kMainWindow, "ask('the first question')");
      if (!seen.wait([&] { return seen.turns_done >= 1; })) return fail("no first turn");
      if (!idle()) return fail("the first turn did not end");
      first_session = state->current_session.get().value_or("");

      // The page's start-up begins with get_config and ends with list_sessions.
      std::size_t configs = 0, lists = 0;
      {
        std::lock_guard lock(seen.mu);
        configs = seen.count("get_config");
        lists = seen.count("list_sessions");
      }
      if (!crash_web_process()) return fail("no web process to end");
      if (!seen.wait([&] {
            return seen.count("get_config") > configs && seen.count("list_sessions") > lists;
          }))
        return fail("the page did not start again");
      auto shown = report(1);
      if (!shown) return fail("the page loaded again never listed the first conversation");
      if (*shown != json{{"empty", true}, {"messages", 0}, {"entries", 1}, {"active", 0}})
        return fail("the page loaded again shows " + shown->dump());

      model.enqueue(answer("the second answer"));
      (void)app.eval(kMainWindow, "ask('the second question')");
      if (!seen.wait([&] { return seen.turns_done >= 2; })) return fail("no second turn");
      if (!idle()) return fail("the second turn did not end");
      app.close_window(kMainWindow);
    });
  });

  auto r = run_gtk_host(std::move(b), build_generated_context(embedded_assets()), {});
  if (driver.joinable()) driver.join();
  node::stop_node_server(node_state);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(failure.empty()) << failure;

  // The second message went out on its own, in a conversation of its own;
  // the first stays stored and listed.
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("the first question"), std::string::npos);
  EXPECT_NE(requests[1].body.find("the second question"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("the first question"), std::string::npos)
      << "the message after the reload continued the conversation the page no longer showed";
  EXPECT_EQ(requests[1].body.find("the first answer"), std::string::npos);
  ASSERT_FALSE(first_session.empty());
  const auto now = state->current_session.get();
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, first_session);
  auto sessions = fw::list_active_sessions(**store);
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  EXPECT_EQ(sessions->size(), 2u);
}

}  // namespace
}  // namespace corvane::shell
