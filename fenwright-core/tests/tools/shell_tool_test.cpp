// bash with real children: output assembly, limits, the process-group kill
// and the environment it gets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/limit.h"
#include "base/process.h"
#include "base/uuid.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tools/executor.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

class ShellToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One "second" of the timeout argument lasts 50 ms here.
    settings_.bash_second = 50ms;
  }
  ToolOutcome bash(json args, const CancelToken& token = CancelToken::none()) {
    return execute_builtin_tool("bash", dump_json(args), dir_.string(), token, settings_);
  }
  // What a command starts carries the test's mark in its environment, so the
  // test finds those processes in /proc whatever their pids and groups look
  // like from inside the shell's sandbox.
  std::string marked(const std::string& tail) const { return "export " + mark_ + "; " + tail; }
  std::size_t live_marked() const { return testing::processes_with_env(mark_).size(); }
  // Nothing the command started is left running (killed ones may linger as
  // zombies until their new parent reaps them; they hold no environment).
  bool all_gone() const {
    return eventually([&] { return live_marked() == 0; }, 2s, 10ms);
  }
  const std::string mark_ = "FW_SHELL_TEST_GROUP=" + new_uuid_v4();
  fw::testing::TempDir temp_{"fw-shell"};
  const fs::path dir_ = temp_.path();
  BuiltinToolsSettings settings_;
};

TEST_F(ShellToolTest, OutputAssembly) {
  struct Case {
    const char* command;
    std::string want;
  };
  const Case cases[] = {
      {"true", "\n[exit code: 0]"},
      {"printf x >&2; exit 1", "[stderr]\nx\n[exit code: 1]"},
      {"printf a; printf b >&2", "a\n[stderr]\nb\n[exit code: 0]"},
      {"printf 'a\\r\\n'", "a\r\n\n[exit code: 0]"},
      {"printf '\\xff'", "\xEF\xBF\xBD\n[exit code: 0]"},
      {"kill -9 $$", "\n[exit code: 137]"},
      {"exit 255", "\n[exit code: 255]"},
      // A background child holding the pipes is waited for, and its output kept.
      {"(sleep 0.2; echo late) & echo early", "early\nlate\n\n[exit code: 0]"},
  };
  for (const auto& c : cases) {
    auto r = bash({{"command", c.command}});
    ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.command;
  }
}

// A command has no way to the terminal the program was started from: what it
// typed there (TIOCSTI) would run in the user's shell once the program ends,
// outside the sandbox. The case runs itself again under script(1), which
// gives the test program a controlling terminal of its own.
TEST_F(ShellToolTest, ACommandHasNoWayToTheProgramsTerminal) {
  constexpr const char* kUnderTerminal = "FW_SHELL_TEST_UNDER_TERMINAL";
  if (std::getenv(kUnderTerminal) == nullptr) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string inner =
        "'" + self + "' --gtest_color=no --gtest_filter=ShellToolTest.ACommandHasNoWayToTheProgramsTerminal";
    auto p = Process::spawn({.argv = {"script", "-q", "-e", "-c", inner, "/dev/null"},
                             .env_add = {{kUnderTerminal, "1"}}});
    ASSERT_TRUE(p) << p.error();
    CapturedOutput out;
    (*p)->capture(out, 1 << 20, 1 << 20, clock::mono_now() + 120s, CancelToken::none());
    const auto code = (*p)->wait(clock::mono_now() + 10s, CancelToken::none());
    EXPECT_EQ(code, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("[  PASSED  ] 1 test"), std::string::npos) << out.out << out.err;
    return;
  }
  // The test program reaches its terminal; the command it runs does not.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0) << "the test has no terminal";
  ::close(tty);
  auto r = bash({{"command",
                  "if (exec 3<>/dev/tty) 2>/dev/null; then echo reached; else echo none; fi"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "none\n\n[exit code: 0]");
}

TEST_F(ShellToolTest, LongOutputLosesTheExitLine) {
  // 20000 three-byte characters: 60000 bytes.
  auto r = bash({{"command", "for i in $(seq 20000); do printf '汉'; done"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string notice = "\n...（输出过大，已截断）";
  EXPECT_EQ(notice.size(), 34u);
  ASSERT_TRUE(r->ends_with(notice));
  EXPECT_EQ(r->size() - notice.size(), 49998u);  // 16666 whole characters
  EXPECT_EQ(r->find("[exit code"), std::string::npos);

  // The cut falls inside the stderr part when stdout is short.
  auto both = bash({{"command", "printf out; head -c 60000 /dev/zero | tr '\\0' e >&2"}});
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->starts_with("out\n[stderr]\neee"));
  EXPECT_EQ(both->size(), 50000u + notice.size());
}

TEST_F(ShellToolTest, HugeOutputKeepsMemoryBounded) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = bash({{"command", "head -c 100000000 /dev/zero | tr '\\0' a; echo done >&2"}});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 50000u + std::string("\n...（输出过大，已截断）").size());
  EXPECT_TRUE(r->starts_with("aaaa"));
  // Keeping the 100 MB would raise the peak by at least that much (kB here).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 40 * 1024);
}

TEST_F(ShellToolTest, TimeoutKillsTheWholeGroup) {
  const std::string late = (dir_ / "late").string();
  // A background child keeps the pipes open and would write after the limit,
  // whether the shell itself still runs or has already exited. The limit
  // leaves a loaded machine room to start the shell, and the child writes
  // only after the latest end the test allows.
  for (const std::string tail : {"(sleep 3.5; touch late) & sleep 8",
                                 "(sleep 3.5; touch late) & exit 0"}) {
    const std::string command = marked(tail);
    const auto start = std::chrono::steady_clock::now();
    auto r = bash({{"command", command}, {"timeout", 40}});  // 2 s here
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(), "命令超时（40s）");
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(all_gone()) << command;
    std::this_thread::sleep_until(start + 4s);
    EXPECT_FALSE(fs::exists(late)) << command;
  }
}

TEST_F(ShellToolTest, TimeoutArgumentRules) {
  // timeout 0 ends at the first test.
  auto zero = bash({{"command", "sleep 2"}, {"timeout", 0}});
  EXPECT_EQ(zero.error(), "命令超时（0s）");
  // Not a count: the default of 120 "seconds" (6 s here) applies.
  for (json bad : {json("1"), json(-5), json(1.0)}) {
    auto r = bash({{"command", "sleep 0.3; echo ok"}, {"timeout", bad}});
    ASSERT_TRUE(r.has_value()) << bad.dump() << ": " << r.error();
    EXPECT_EQ(*r, "ok\n\n[exit code: 0]");
  }
}

TEST_F(ShellToolTest, CancelKillsTheGroup) {
  CancelToken token;
  bool ran = false;  // the command's two sleeps were seen running before the cancel
  std::thread canceller([&] {
    ran = eventually([&] { return live_marked() >= 2; }, 10s, 5ms);
    token.cancel();
  });
  auto r = bash({{"command", marked("sleep 30 & sleep 30")}}, token);
  canceller.join();
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error(), "命令已取消");
  EXPECT_TRUE(ran);
  EXPECT_TRUE(all_gone());

  // Cancelled before the call: the command never runs.
  auto late = bash({{"command", "touch ran"}}, token);
  EXPECT_EQ(late.error(), "命令已取消");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(ShellToolTest, AbandonedCallUnderALimitKillsTheGroup) {
  // The turn engine bounds a call with run_with_limit and cancels it on expiry.
  auto settings = settings_;
  const std::string folder = dir_.string();
  const std::string command = marked("touch started; sleep 30");
  auto result = run_with_limit<ToolOutcome>(
      "tool-call", 2s, CancelToken::none(), [settings, folder, command](const CancelToken& token) {
        const json args = {{"command", command}};
        return execute_builtin_tool("bash", dump_json(args), folder, token, settings);
      });
  EXPECT_EQ(result.outcome, WaitOutcome::TimedOut);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started"); }, 10s, 10ms));
  EXPECT_TRUE(all_gone());
}

TEST_F(ShellToolTest, EnvironmentAndWorkingFolder) {
  testing::ScopedEnv token("HV_USER_TOKEN", "secret-token");
  testing::ScopedEnv key("CORVANE_KEY", "secret-key");
  testing::ScopedEnv mark("FW_SHELL_TEST_MARK", "kept");
  auto r =
      bash({{"command",
             "echo \"${HV_USER_TOKEN-unset} ${CORVANE_KEY-unset} $FW_SHELL_TEST_MARK\"; pwd"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "unset unset kept\n" + fs::canonical(dir_).string() + "\n\n[exit code: 0]");

  // No input to read: a command waiting on stdin ends at once.
  auto in = bash({{"command", "cat; echo end"}, {"timeout", 40}});
  EXPECT_EQ(in.value(), "end\n\n[exit code: 0]");

  auto missing =
      execute_builtin_tool("bash", R"({"command":"true"})", (dir_ / "no-such-folder").string(),
                           CancelToken::none(), settings_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("启动命令失败: ")) << missing.error();
}

TEST(ShellOutputText, AssemblyRules) {
  struct Case {
    std::string out, err;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"", "", 0, "\n[exit code: 0]"},
      {"", "x", 1, "[stderr]\nx\n[exit code: 1]"},
      {"a", "b", -1073741510, "a\n[stderr]\nb\n[exit code: -1073741510]"},
      {"\xC3", "", 0, "\xEF\xBF\xBD\n[exit code: 0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_output_text(c.out, c.err, c.code), c.want);
  // Exactly 50000 bytes stays whole.
  const std::string exit_line = "\n[exit code: 0]";
  const std::string fits(50000 - exit_line.size(), 'x');
  EXPECT_EQ(shell_output_text(fits, "", 0), fits + exit_line);
  EXPECT_EQ(shell_output_text(fits + "x", "", 0),
            (fits + "x" + exit_line).substr(0, 50000) + "\n...（输出过大，已截断）");
}

}  // namespace
}  // namespace fw
