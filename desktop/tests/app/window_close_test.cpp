// The window-close hook: a close request stops the local server (and only a
// close request does).

#include <gtest/gtest.h>

#include "app/startup.h"
#include "base/process.h"
#include "node/state.h"
#include "shell/headless_host.h"

namespace corvane::app {
namespace {

TEST(WindowClose, CloseRequestStopsTheLocalServer) {
  auto node = node::new_node_state();
  auto server = fw::Process::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(server.has_value()) << server.error();
  {
    std::lock_guard lock(node->mutex);
    node->inner.child = std::move(*server);
    node->inner.phase = "ready";
    node->inner.model_id = "Qwen3-0.6B-Q8_0";
  }
  shell::AppBuilder b;
  b.manage(node);
  b.on_window_event(&window_close_stops_node);
  auto host = shell::HeadlessHost::start(std::move(b));

  host->app().app()->window_event(shell::kMainWindow, {shell::WindowEventKind::Focused});
  {
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->inner.phase, "ready") << "only a close request stops the server";
    EXPECT_TRUE(node->inner.child);
  }

  host->request_close();
  std::shared_ptr<fw::Process> killed;
  {
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->inner.phase, "stopped");
    EXPECT_TRUE(node->inner.stop_requested);
    EXPECT_FALSE(node->inner.child);
    EXPECT_EQ(node->inner.model_id, "Qwen3-0.6B-Q8_0");
    if (!node->inner.killed.empty()) {
      killed = std::move(node->inner.killed.back());
      node->inner.killed.pop_back();
    }
  }
  // Killed, not waited for: it ends well before its 60 s (or was reaped already).
  if (killed) {
    auto code = killed->wait(fw::deadline_in(std::chrono::seconds(20)), fw::CancelToken::none());
    ASSERT_TRUE(code.has_value()) << "the local server still runs";
    EXPECT_EQ(*code, fw::kSignalExitBase + 9);
  }
}

TEST(WindowClose, CloseWithNoServerStillSetsStopped) {
  auto node = node::new_node_state();
  node::set_node_phase(node, "error", std::string("x"));
  shell::AppBuilder b;
  b.manage(node);
  b.on_window_event(&window_close_stops_node);
  auto host = shell::HeadlessHost::start(std::move(b));
  host->request_close();
  std::lock_guard lock(node->mutex);
  EXPECT_EQ(node->inner.phase, "stopped");
  EXPECT_EQ(node->inner.error, "x");
}

}  // namespace
}  // namespace corvane::app
