// The shell's sandbox with the real bubblewrap: what a command sees of the
// program's folder and of the other processes, jobs that outlive their call,
// and the run without bwrap (then the classifier's fallback rule holds).
#include "tools/shell_sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/key_reaching_commands.h"
#include "tools/executor.h"
#include "tools/risk.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;

constexpr const char* kSecret = "api_key = \"sk-sandbox-secret\"";

class ShellSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home is reached through a link: the folder is hidden where it
    // really is, and seen hidden by either path.
    fs::create_directories(real_home_ / ".corvane");
    fs::create_directory_symlink(real_home_, home_);
    std::ofstream(real_home_ / ".corvane" / "config.toml") << kSecret;
    fs::create_directories(work_);
  }

  std::shared_ptr<ShellSandbox> sandbox(ShellSandboxSettings s = {}) {
    if (s.hidden_folders.empty()) s.hidden_folders = {home_ / ".corvane"};
    settings_.shell_sandbox = std::make_shared<ShellSandbox>(std::move(s));
    return settings_.shell_sandbox;
  }

  ToolOutcome bash(const std::string& command) {
    return execute_builtin_tool("bash", dump_json(json{{"command", command}}), work_.string(),
                                CancelToken::none(), settings_);
  }

  // The records the sandbox logged about where commands run.
  static std::size_t where_records(const log::CaptureSink& logs) {
    std::size_t n = 0;
    for (const auto& r : logs.records()) {
      if (r.target == log::kTools && r.text.starts_with("[bash] commands run")) ++n;
    }
    return n;
  }

  fw::testing::TempDir temp_{"fw-sandbox"};
  const fs::path real_home_ = temp_.path() / "real-home";
  const fs::path home_ = temp_.path() / "home";
  const fs::path work_ = temp_.path() / "work";
  BuiltinToolsSettings settings_;
};

TEST_F(ShellSandboxTest, TheProgramsFolderIsEmptyAndReadOnlyAndOnlyTheSandboxsProcessesShow) {
  log::CaptureSink logs;
  auto box = sandbox();
  ASSERT_TRUE(box->confined()) << "bwrap could not make its namespaces here";
  EXPECT_FALSE(box->unconfined_shell());

  for (const fs::path& folder : {home_ / ".corvane", real_home_ / ".corvane"}) {
    SCOPED_TRACE(folder.string());
    auto listed = bash("ls -A '" + folder.string() + "'; cat '" + folder.string() +
                       "/config.toml'; touch '" + folder.string() + "/x'");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->find("sk-sandbox-secret"), std::string::npos) << *listed;
    EXPECT_TRUE(listed->starts_with("[stderr]\n")) << "the folder lists nothing: " << *listed;
    EXPECT_NE(listed->find("Read-only file system"), std::string::npos) << *listed;
  }
  EXPECT_EQ(read_file(real_home_ / ".corvane" / "config.toml"), kSecret);
  EXPECT_FALSE(fs::exists(real_home_ / ".corvane" / "x"));
  // Nor can the command take the empty folder away: it has no capabilities
  // (root's included), and in a user namespace of its own the mount is
  // locked.
  const std::string folder = (real_home_ / ".corvane").string();
  auto unmounted = bash("umount '" + folder + "'; unshare -Um umount '" + folder +
                        "'; unshare -Um sh -c \"umount -l '" + folder + "'; cat '" + folder +
                        "/config.toml'\"; cat '" + folder + "/config.toml'");
  ASSERT_TRUE(unmounted) << unmounted.error();
  EXPECT_EQ(unmounted->find("sk-sandbox-secret"), std::string::npos) << *unmounted;

  // Everything else as outside: the working folder, read-write.
  auto wrote = bash("echo made > made.txt && pwd");
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(*wrote, fs::canonical(work_).string() + "\n\n[exit code: 0]");
  EXPECT_EQ(read_file(work_ / "made.txt"), "made\n");

  // /proc holds the sandbox's processes only: the holder (bwrap and its
  // waiting shell) and this call's; through none of them is the folder seen.
  auto procs = bash(
      "for p in /proc/[0-9]*; do echo \"${p#/proc/} $(cat $p/comm)\"; "
      "ls -A $p/root'" +
      (real_home_ / ".corvane").string() + "'; done");
  ASSERT_TRUE(procs) << procs.error();
  std::istringstream lines(procs->substr(0, procs->rfind("\n\n[exit code: 0]")));
  std::set<std::string> names;
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    int pid = 0;
    std::string name;
    ASSERT_TRUE(in >> pid >> name) << "a line that is no process: " << line << "\n" << *procs;
    EXPECT_NE(pid, ::getpid());
    names.insert(name);
    ++count;
  }
  for (const auto& n : names) {
    EXPECT_TRUE(n == "bash" || n == "bwrap" || n == "cat") << n << " in\n" << *procs;
  }
  EXPECT_LE(count, 5u) << *procs;
  // The program's own /proc entry is not there to follow.
  auto outside = bash("cat /proc/" + std::to_string(::getpid()) + "/cmdline");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->find("fw_test_tools"), std::string::npos) << *outside;

  EXPECT_EQ(where_records(logs), 1u) << "said once per sandbox";
}

TEST_F(ShellSandboxTest, AJobOfOneCallRunsIntoTheNextAndEndsWithTheSandbox) {
  auto box = sandbox();
  ASSERT_TRUE(box->confined());
  const std::string mark = "FW_SANDBOX_JOB=" + new_uuid_v4();
  auto left = bash("export " + mark +
                   "; nohup sleep 300 >/dev/null 2>&1 & a=$!; setsid sleep 300 >/dev/null 2>&1 & "
                   "echo $a $! > jobs");
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, "\n[exit code: 0]");
  // A job may be between its fork and its exec when the call returns.
  ASSERT_TRUE(eventually([&] { return testing::processes_with_env(mark).size() == 2; }, 5s, 10ms))
      << "both jobs outlive their call: " << testing::processes_with_env(mark).size();

  auto next = bash("read a b < jobs; kill -0 $a && kill -0 $b && echo both running");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "both running\n\n[exit code: 0]");

  // The sandbox's end (the program's) takes them along.
  box.reset();
  settings_.shell_sandbox.reset();
  EXPECT_TRUE(eventually([&] { return testing::processes_with_env(mark).empty(); }, 5s, 20ms))
      << "left running: " << ::testing::PrintToString(testing::processes_with_env(mark));
}

TEST_F(ShellSandboxTest, AHolderThatEndedIsStartedAgain) {
  log::CaptureSink logs;
  auto box = sandbox();
  ASSERT_TRUE(box->confined());
  // The holder is the test's one bwrap child; its pid namespace's first
  // process is the one bwrap the holder started.
  auto first = bash("echo $$");
  ASSERT_TRUE(first);
  std::vector<int> holders;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(bwrap)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) holders.push_back(std::stoi(e.path().filename().string()));
  }
  ASSERT_EQ(holders.size(), 1u);
  ASSERT_EQ(::kill(holders[0], SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string stat = read_file("/proc/" + std::to_string(holders[0]) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
      },
      5s, 10ms));
  auto again = bash("ls /proc | grep -c '^[0-9]'");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(logs.contains(log::kTools, "[bash] the sandbox had ended; started again"));
  EXPECT_TRUE(box->confined());
}

TEST_F(ShellSandboxTest, WithoutBwrapCommandsRunAsTheyAreUnderTheFallbackRule) {
  log::CaptureSink logs;
  // A PATH without bwrap (the shell is started by its full path).
  fs::create_directories(temp_.path() / "bin");
  testing::ScopedEnv path("PATH", (temp_.path() / "bin").string());
  testing::ScopedEnv home("HOME", home_.string());
  auto box = sandbox();
  EXPECT_FALSE(box->confined());
  const auto unconfined = box->unconfined_shell();
  ASSERT_TRUE(unconfined);
  EXPECT_EQ(unconfined->home, home_.string());
  EXPECT_EQ(unconfined->program_folders,
            (std::vector<std::string>{(home_ / ".corvane").string(),
                                      fs::canonical(real_home_ / ".corvane").string()}));

  // As today: outside any namespace, the test itself in view.
  auto r = bash("test -d /proc/" + std::to_string(::getpid()) + " && echo outside");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "outside\n\n[exit code: 0]");
  EXPECT_EQ(where_records(logs), 1u);
  EXPECT_TRUE(
      logs.contains(log::kTools, "[bash] commands run without a sandbox (bwrap not found)"));

  // What reached the keys in an unconfined shell: each refused as a secret.
  for (const char* c : testing::kKeyReachingCommands) {
    EXPECT_EQ(classify_tool_risk(PermissionMode::Auto, "bash", dump_json(json{{"command", c}}),
                                 work_.string(), &*unconfined),
              RiskVerdict::Deny)
        << c;
  }
}

TEST_F(ShellSandboxTest, ABwrapThatCannotMakeItsNamespacesLeavesTheShellUnconfined) {
  struct Case {
    const char* what;
    const char* script;  // the stand-in for bwrap
    const char* logged;
  };
  const Case cases[] = {
      {"refused", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1",
       "could not make its namespaces: bwrap: No permissions to create new namespace"},
      {"silent", "exec sleep 30", "did not report its namespaces within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    const fs::path fake = temp_.path() / (std::string("bwrap-") + c.what);
    std::ofstream(fake) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(fake, fs::perms::owner_all);
    auto box = sandbox({.bwrap = fake.string(), .start_limit = Millis(300)});
    EXPECT_FALSE(box->confined());
    EXPECT_TRUE(box->unconfined_shell());
    EXPECT_TRUE(logs.contains(log::kTools, c.logged));
    auto r = bash("echo as today");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "as today\n\n[exit code: 0]");
  }
}

}  // namespace
}  // namespace fw
