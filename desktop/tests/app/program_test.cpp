// The program itself, started as a child process: the fatal stop when no
// event store opens, and a real start under Xvfb where the page, driven by
// the self-test script, saves a key through its command bridge. Built once
// the program is (it needs the turn engine and the node).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/startup.h"
#include "base/process.h"
#include "testing/xvfb.h"

#ifdef CV_DESKTOP_BIN

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cv-program-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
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
  fs::path root_;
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
  fw::testing::Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  const std::string key = built_in_key_prefix() + "from-the-page";
  auto p = start({{"DISPLAY", x.display()},
                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                  {"CORVANE_AUTOTEST_JS",
                   "corvane.core.invoke('save_api_key', {key: '" + key + "'})"}});
  ASSERT_TRUE(p);
  fs::path config = root_ / "home" / ".corvane" / "config.toml";
  bool saved = false;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       !saved && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(p->try_wait().has_value()) << "the program ended";
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    saved = text.find("api_key = \"" + key + "\"") != std::string::npos;
  }
  EXPECT_TRUE(saved) << "the page's save_api_key never reached the program";
  p->kill_group();
}

}  // namespace
}  // namespace corvane::app

#endif
