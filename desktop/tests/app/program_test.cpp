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

#include "app/startup.h"
#include "base/process.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "cwd");
  }
  std::unique_ptr<fw::Process> start(std::map<std::string, std::string> env) {
    env["HOME"] = (root_ / "home").string();
    auto p = fw::Process::spawn({.argv = {CV_DESKTOP_BIN},
                                 .cwd = root_ / "cwd",
                                 .env_add = std::move(env),
                                 .env_remove = {"USERPROFILE", "CORVANE_KEY", "CORVANE_AUTOTEST",
                                                "CORVANE_AUTOTEST_JS"}});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
  }
  fw::testing::TempDir dir_{"cv-program"};
  const fs::path root_ = dir_.path();
};

TEST_F(Program, NoEventStoreEndsWithStatus101AndTheMessage) {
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
  const std::string toml = "default_provider = \"corvane\"\n\n[[providers]]\nname = \"corvane\"\n"
                           "base_url = \"" + hosted.base_url() + "/v1\"\napi_key = \"" +
                           built_in_key_prefix() + "test\"\nmodels = [\"vane-lite\"]\n";
  fs::create_directories(root_ / "home" / ".corvane");
  std::ofstream(root_ / "home" / ".corvane" / "config.toml") << toml;

  fw::testing::Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  auto p = start({{"DISPLAY", x.display()}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_TRUE(p);
  std::unique_lock lock(mu);
  bool asked = cv.wait_for(lock, 90s, [&] {
    return std::ranges::find(paths, "/v1/models") != paths.end();
  });
  EXPECT_TRUE(asked) << "the page's get_models never reached the program";
  EXPECT_FALSE(p->try_wait().has_value()) << "the program ended";
  // The store went beside the configuration, whose folder exists.
  EXPECT_TRUE(fs::exists(root_ / "home" / ".corvane" / kStoreFile));
  lock.unlock();
  p->kill_group();
}

}  // namespace
}  // namespace corvane::app
