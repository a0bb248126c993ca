// The window-close hook: a close request stops the local server (and only a
// close request does).

#include <gtest/gtest.h>

#include "app/startup.h"
#include "base/process.h"
#include "node/internal.h"
#include "node/state.h"
#include "shell/headless_host.h"

namespace corvane::app {
namespace {

// Seeds a Ready state by hand, with a plain sleep process as the server, then sends a Focused
// event as a control before the close request, so a hook that reacted to every event would fail at
// the first check.
TEST(WindowClose, CloseRequestStopsTheLocalServer) {
  auto node = node::new_node_state();
  auto server = fw::Process::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(server.has_value()) << server.error();
  {
    // Scoped so the lock is released before the window events run, because the hook changes this
    // same shared state.
    node::StateLock in(node);
    in->child = std::move(*server);
    in->phase = node::NodePhase::Ready;
    in->model_id = "Qwen3-0.6B-Q8_0";
  }
  shell::AppBuilder b;
  b.manage(node);
  b.on_window_event(&window_close_stops_node);
  auto host = shell::HeadlessHost::start(std::move(b));

  host->app().app()->window_event(shell::kMainWindow, {shell::WindowEventKind::Focused});
  {
    node::StateLock in(node);
    EXPECT_EQ(node::node_phase_text(in->phase), "ready") << "only a close request stops the server";
    EXPECT_TRUE(in->child);
  }

  host->request_close();
  std::shared_ptr<fw::Process> killed;
  {
    node::StateLock in(node);
    EXPECT_EQ(node::node_phase_text(in->phase), "stopped");
    EXPECT_TRUE(in->stop_requested);
    EXPECT_FALSE(in->child);
    EXPECT_EQ(in->model_id, "Qwen3-0.6B-Q8_0");
    if (!in->killed.empty()) {
      // Taking the process out of the state lets the wait below run without holding the node lock.
      killed = std::move(in->killed.back());
      in->killed.pop_back();
    }
  }
  // Killed, not waited for: it ends well before its 60 s (or was reaped already).
  if (killed) {
    // The 20 s limit is shorter than the 60 s sleep, so a child that was never killed can't pass
    // by ending on its own.
    auto code = killed->wait(fw::deadline_in(std::chrono::seconds(20)), fw::CancelToken::none());
    ASSERT_TRUE(code.has_value()) << "the local server still runs";
    // Signal 9 is SIGKILL; a sleep that ran to its end would give 0 instead.
    EXPECT_EQ(*code, fw::kSignalExitBase + 9);
  }
}

TEST(WindowClose, CloseWithNoServerStillSetsStopped) {
  auto node = node::new_node_state();
  // Starts from Error with no child: closing must replace the phase yet keep the error text.
  node::set_node_phase(node, node::NodePhase::Error, std::string("x"));
  shell::AppBuilder b;
  b.manage(node);
  b.on_window_event(&window_close_stops_node);
  auto host = shell::HeadlessHost::start(std::move(b));
  host->request_close();
  node::StateLock in(node);
  EXPECT_EQ(node::node_phase_text(in->phase), "stopped");
  EXPECT_EQ(in->error, "x");
}

}  // namespace
}  // namespace corvane::app
