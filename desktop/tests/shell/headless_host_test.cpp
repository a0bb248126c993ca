// The headless host: calls answered from other threads, events in order,
// close requests reaching the hooks, the setup hook run once at start.
#include <gtest/gtest.h>

#include <thread>

#include "shell/headless_host.h"

namespace corvane::shell {
namespace {

TEST(HeadlessHost, TaskRepliesEventsAndCloseHooks) {
  // These are declared before the host, so they are destroyed after it and the hooks' references
  // to them stay valid for as long as it lives.
  int setups = 0;
  std::vector<WindowEventKind> seen;
  AppBuilder b;
  b.on_window_event([&](const AppHandle&, std::string_view w, const WindowEvent& e) {
    EXPECT_EQ(w, kMainWindow);
    seen.push_back(e.kind);
  });
  b.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    ++setups;
    EXPECT_TRUE(app.has_window(kMainWindow));
    return {};
  });
  b.invoke_handler([](const AppHandle& app, CommandCall& call) {
    if (call.name != "later") return false;
    // The thread takes its own copies of app and reply, since call is only a reference and the
    // handler returns at once. True claims the command; the answer comes later through reply.
    std::thread([app, reply = call.reply] {
      for (int i = 0; i < 3; ++i) (void)app.emit("tick", json(i));
      reply.resolve(json{{"done", true}});
    }).detach();
    return true;
  });
  auto host = HeadlessHost::start(std::move(b));
  EXPECT_EQ(setups, 1);
  ASSERT_TRUE(host->setup_result().has_value());

  auto a = host->invoke("later");
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value, (json{{"done", true}}));
  auto ticks = host->events("tick");
  // The thread emits all three ticks before it resolves, so they are already recorded when invoke
  // returns.
  ASSERT_EQ(ticks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ticks[i].payload(), json(i));

  // The handler returns false for this name, and the host then answers with the not-found text.
  auto missing = host->invoke("nope");
  ASSERT_TRUE(missing && !missing->ok);
  EXPECT_EQ(missing->error(), command_not_found_text("nope"));

  EXPECT_TRUE(host->app().eval(kMainWindow, "1").has_value());
  host->request_close();
  EXPECT_EQ(seen, (std::vector{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
  // Once the window is destroyed, eval fails and its script is not recorded, which leaves one
  // entry below.
  EXPECT_FALSE(host->app().eval(kMainWindow, "2").has_value());
  ASSERT_EQ(host->evals().size(), 1u);
  EXPECT_EQ(host->evals()[0].script, "1");
}

}  // namespace
}  // namespace corvane::shell
