// The program itself, started as a child process: the fatal stop when no
// event store opens, and a real start under Xvfb whose page reaches the
// commands (its start-up model list request arrives at the hosted service). Built once
// the program is (it needs the turn engine and the node).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_fixture.h"
#include "app/startup.h"
#include "base/process.h"
#include "testing/http_server.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Program, NoEventStoreEndsWithStatus101AndTheMessage) {
  // A file where the application folder would be, a folder where the
  // fallback file would be.
  std::ofstream(app_dir()) << "x";
  fs::create_directories(root_ / "cwd" / kFallbackStoreFile);
  auto p = start({{"DISPLAY", ":0"}});
  ASSERT_TRUE(p);
  fw::CapturedOutput out;
  p->capture(out, 1 << 16, 1 << 16, fw::deadline_in(60s), fw::CancelToken::none());
  auto code = p->wait(fw::deadline_in(60s), fw::CancelToken::none());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, kFatalExitStatus);
  EXPECT_TRUE(out.err.starts_with(std::string(kStoreFailed) + ": ")) << out.err;
  EXPECT_TRUE(out.out.empty());
}

TEST_F(Program, OpensTheWindowAndThePageReachesTheCommands) {
  // The hosted service is a loopback server; the page's start-up asks for
  // the model list, which the program fetches from it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
  fw::testing::LoopbackServer hosted;
  hosted.server().Get(R"(/v1/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      paths.push_back(req.path);
    }
    cv.notify_all();
    res.set_content(R"({"data":[]})", "application/json");
  });
  hosted.start();
  write_config(hosted.base_url() + "/v1", built_in_key_prefix() + "test");

  fw::testing::Xvfb x;
  auto p = start_on_display(x, {});
  ASSERT_TRUE(p);
  std::unique_lock lock(mu);
  bool asked = cv.wait_for(lock, 90s, [&] {
    return std::ranges::find(paths, "/v1/models") != paths.end();
  });
  EXPECT_TRUE(asked) << "the page's get_models never reached the program";
  EXPECT_FALSE(p->try_wait().has_value()) << "the program ended";
  // The store went beside the configuration, whose folder exists.
  EXPECT_TRUE(fs::exists(app_dir() / kStoreFile));
  lock.unlock();
  p->kill_group();
}

}  // namespace
}  // namespace corvane::app
