// The program's own page, commands and window-event hooks in the real window
// host on its own X server (Xvfb), its model service a fake on 127.0.0.1:
// after the page's web process dies, the page loaded again shows what the
// next message continues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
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
  notes: Array.from(document.querySelectorAll('#messages .system-note'), (e) => e.textContent),
  replies: Array.from(document.querySelectorAll('#messages .assistant .body'), (e) => e.textContent),
  entries: document.querySelectorAll('#session-list .sess-item').length,
  active: document.querySelectorAll('#session-list .sess-item.active').length,
  marked: Array.from(document.querySelectorAll('#session-list .sess-item.earlier'), (e) => e.title),
}))JS";

constexpr const char* kReloadedNote =
    "// page reloaded — the earlier conversation is in the list (↺)";

// The program as the desktop assembles it, its model service a fake, in the
// real window host; `drive` runs on its own thread once the window is up and
// closes the window when it returns (a failure is kept for the test).
struct Program {
  fw::testing::TempDir home{"cv-window-app"};
  const fw::testing::ScopedEnv home_env{"HOME", home.path().string()};
  const fw::testing::ScopedEnv profile_env{"USERPROFILE", home.path().string()};
  FakeModelServer model;
  std::shared_ptr<fw::EventStore> store;
  std::shared_ptr<fw::AgentRuntime> runtime;
  std::shared_ptr<app::DesktopState> state;
  node::SharedNode node_state = node::new_node_state();
  Seen seen;
  std::string failure;

  Program() {
    auto opened = fw::open_event_store(home.path() / "events.db");
    if (!opened) throw std::runtime_error(opened.error());
    store = *opened;
    runtime = fw::new_agent_runtime(store);
    runtime->llm.base_url = model.base_url();
    app::DesktopSettings settings;
    settings.config_file = home.path() / ".corvane" / "config.toml";
    state = app::make_desktop_state({.runtime = runtime,
                                     .api_base = model.base_url(),
                                     .api_key = "cvn-window",
                                     .model = "vane-lite",
                                     .default_model = "vane-lite",
                                     .settings = settings});
  }

  // The driver's tools, bound to the running app.
  struct Driver {
    Program& p;
    AppHandle app;
    bool idle(std::optional<std::string> session = std::nullopt) {
      return fw::testing::eventually(
          [&] {
            return p.runtime->running_sessions.with(
                [&](const auto& r) { return session ? !r.contains(*session) : r.empty(); });
          },
          std::chrono::seconds(30), std::chrono::milliseconds(20));
    }
    // The page's report once `pred` holds for it; nullopt if it never does.
    std::optional<json> report(const std::function<bool(const json&)>& pred) {
      for (int i = 0; i < 200; ++i) {
        const std::size_t before = [&] {
          std::lock_guard lock(p.seen.mu);
          return p.seen.reports.size();
        }();
        (void)app.eval(kMainWindow, kReport);
        if (!p.seen.wait([&] { return p.seen.reports.size() > before; }, 20s)) return std::nullopt;
        {
          std::lock_guard lock(p.seen.mu);
          if (pred(p.seen.reports.back())) return p.seen.reports.back();
        }
        std::this_thread::sleep_for(100ms);
      }
      return std::nullopt;
    }
    std::size_t count(const std::string& name) {
      std::lock_guard lock(p.seen.mu);
      return p.seen.count(name);
    }
    // Ends the web process and waits for the page's start-up to run again,
    // from get_config to list_sessions.
    bool crash_and_reload() {
      const std::size_t configs = count("get_config"), lists = count("list_sessions");
      if (!crash_web_process()) return false;
      return p.seen.wait(
          [&] { return p.seen.count("get_config") > configs && p.seen.count("list_sessions") > lists; });
    }
  };

  void run(const std::function<std::string(Driver&)>& drive) {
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
        Driver d{*this, app};
        if (!seen.wait([&] { return seen.count("list_sessions") >= 1; })) {
          failure = "the page never started";
        } else {
          failure = drive(d);
        }
        app.close_window(kMainWindow);
      });
    });
    auto r = run_gtk_host(std::move(b), build_generated_context(embedded_assets()), {});
    if (driver.joinable()) driver.join();
    node::stop_node_server(node_state);
    if (!r) failure += "; the host: " + r.error();
  }
};

// The page comes back after its web process dies as at a start, but for the
// note that says so: the old conversation listed and marked as the earlier
// one, not opened. The program starts a new conversation there, as "+ new
// chat" does, so the next message goes out without the conversation the user
// no longer sees.
TEST(GtkApp, AfterTheWebProcessDiesTheNextMessageStartsWhatThePageShows) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  Program p;
  std::string first_session;
  p.run([&](Program::Driver& d) -> std::string {
    p.model.enqueue(answer("the first answer"));
    (void)d.app.eval(kMainWindow, "ask('the first question')");
    if (!p.seen.wait([&] { return p.seen.turns_done >= 1; })) return "no first turn";
    if (!d.idle()) return "the first turn did not end";
    first_session = p.state->current_session.get().value_or("");

    if (!d.crash_and_reload()) return "the page did not start again";
    auto shown = d.report([](const json& r) { return r["entries"] == 1 && r["notes"].size() == 1; });
    if (!shown) return "the page loaded again never listed the first conversation";
    // Nothing of the old conversation but its entry, marked, and the note saying so.
    const json expected = {{"empty", false},          {"messages", 1},
                           {"notes", {kReloadedNote}}, {"replies", json::array()},
                           {"entries", 1},            {"active", 0},
                           {"marked", {first_session}}};
    if (*shown != expected) return "the page loaded again shows " + shown->dump();

    p.model.enqueue(answer("the second answer"));
    (void)d.app.eval(kMainWindow, "ask('the second question')");
    if (!p.seen.wait([&] { return p.seen.turns_done >= 2; })) return "no second turn";
    if (!d.idle()) return "the second turn did not end";
    return "";
  });
  ASSERT_TRUE(p.failure.empty()) << p.failure;

  // The second message went out on its own, in a conversation of its own;
  // the first stays stored and listed.
  const auto requests = p.model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("the first question"), std::string::npos);
  EXPECT_NE(requests[1].body.find("the second question"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("the first question"), std::string::npos)
      << "the message after the reload continued the conversation the page no longer showed";
  EXPECT_EQ(requests[1].body.find("the first answer"), std::string::npos);
  ASSERT_FALSE(first_session.empty());
  const auto now = p.state->current_session.get();
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, first_session);
  auto sessions = fw::list_active_sessions(*p.store);
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  EXPECT_EQ(sessions->size(), 2u);
}

// The web process dies while an answer streams. That turn goes on to its end
// in the store, unseen; the reply to the next message, whose answer streams
// while the old one still does, shows its own answer only.
TEST(GtkApp, AnAnswerCutByTheWebProcessDyingIsNotDrawnIntoTheNextReply) {
  ASSERT_TRUE(use_test_display()) << "Xvfb did not start";
  Program p;
  std::string first_session;
  auto go_on_old = std::make_shared<std::atomic<bool>>(false);
  auto go_on_new = std::make_shared<std::atomic<bool>>(false);
  FakeReply old_answer, new_answer;
  old_answer.text("Line 27 of a long ").hold(go_on_old).text("streamed answer").finish("stop")
      .usage(10, 5, 0).done();
  new_answer.text("Sure. Here is ").hold(go_on_new).text("a short answer.").finish("stop")
      .usage(10, 5, 0).done();
  p.model.enqueue(old_answer);
  p.model.enqueue(new_answer);
  p.run([&](Program::Driver& d) -> std::string {
    auto shows_reply = [&](const std::string& body) {
      return d.report([&](const json& r) { return r["replies"] == json{body}; });
    };
    (void)d.app.eval(kMainWindow, "ask('tell me a long story')");
    if (!shows_reply("Line 27 of a long ")) return "the first answer never streamed in";
    first_session = p.state->current_session.get().value_or("");

    if (!d.crash_and_reload()) return "the page did not start again";
    if (!d.report([](const json& r) { return r["notes"].size() == 1 && r["entries"] == 1; }))
      return "the page loaded again never said so";

    (void)d.app.eval(kMainWindow, "ask('and a short one')");
    if (!shows_reply("Sure. Here is ")) return "the second answer never streamed in";
    // The old answer streams on, and ends, while the new one is drawn.
    go_on_old->store(true);
    if (!d.idle(first_session)) return "the old turn did not end";
    go_on_new->store(true);
    if (!d.idle()) return "the second turn did not end";
    auto shown = d.report([](const json& r) {
      return r["replies"].size() == 1 && r["replies"][0] != "Sure. Here is ";
    });
    if (!shown) return "the second reply never went on";
    const json expected = {{"empty", false},
                           {"messages", 3},
                           {"notes", {kReloadedNote}},
                           {"replies", {"Sure. Here is a short answer."}},
                           {"entries", 2},
                           {"active", 0},
                           {"marked", {first_session}}};
    if (*shown != expected) return "the page shows " + shown->dump();
    return "";
  });
  ASSERT_TRUE(p.failure.empty()) << p.failure;

  // The old turn ran to its end: its answer is stored whole, in its own
  // conversation.
  ASSERT_FALSE(first_session.empty());
  auto stored = fw::load_messages(*p.store, first_session);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  std::vector<std::string> answers;
  for (const auto& m : *stored)
    if (m.role == "assistant") answers.push_back(m.content.value_or(""));
  EXPECT_EQ(answers, std::vector<std::string>{"Line 27 of a long streamed answer"});
}

}  // namespace
}  // namespace corvane::shell
