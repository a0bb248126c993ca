// What becomes of the program's children and of what they start when the
// program ends: orphans come back to it and are reaped, the exit ends them,
// a group keeper ends its group when the program is killed, and no group id
// that a child's exit freed is signalled. Every process a test starts carries
// the test's own token in its environment, so leftovers are found in /proc
// (and killed) whatever happened to their parents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/children.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/uuid.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;
using testing::eventually;

// How long, and how often, the tests look for a process's new state.
constexpr auto kPatience = 10s;
constexpr auto kSlice = 5ms;

constexpr const char* kTokenVar = "FW_PROCESS_END_TOKEN";

// The stat fields of a process: state letter, parent, group (state 0 when
// there is no such process).
struct Stat {
  char state = 0;
  int ppid = 0;
  int group = 0;
};

Stat stat_of(int pid) {
  auto read = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  Stat s;
  if (!read) return s;
  auto paren = read->rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream in(read->substr(paren + 1));
  in >> s.state >> s.ppid >> s.group;
  return s;
}

// Running: neither gone nor a zombie.
bool running(int pid) {
  const char s = stat_of(pid).state;
  return s != 0 && s != 'Z';
}

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (int n = 0; in >> n;) out.push_back(n);
  return out;
}

class ProcessEnd : public ::testing::Test {
 protected:
  // Whatever still carries the token once the test is over is killed, so a
  // failed run leaves nothing behind.
  void TearDown() override {
    for (int pid : marked()) ::kill(pid, SIGKILL);
  }

  // Every running process (zombies have no environment) with the token.
  std::vector<int> marked() const {
    const std::string entry = std::string(kTokenVar) + "=" + token_;
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto env = fs::read_file(e.path() / "environ");
      if (!env) continue;
      std::string_view rest(*env);
      while (!rest.empty()) {
        const auto nul = rest.find('\0');
        if (rest.substr(0, nul) == entry) {
          out.push_back(std::stoi(name));
          break;
        }
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    return out;
  }

  ProcessOptions marked_options(std::vector<std::string> argv) const {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env_add = {{kTokenVar, token_}};
    return o;
  }

  std::unique_ptr<Process> start(ProcessOptions o) {
    auto p = Process::spawn(o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<Process> shell(const std::string& script, bool keeper = false) {
    auto o = marked_options({"/bin/bash", "-c", script});
    o.group_keeper = keeper;
    return start(std::move(o));
  }

  // The first line the child prints.
  static std::string first_line(Process& p) {
    std::string out;
    while (out.find('\n') == std::string::npos) {
      if (p.read_stdout(out, 256, deadline_in(10s), CancelToken()) != ReadStatus::Data) break;
    }
    return out.substr(0, out.find('\n'));
  }

  testing::TempDir dir_{"fw-process-end"};
  const std::string token_ = new_uuid_v4();
};

TEST_F(ProcessEnd, OrphansComeBackAndTheExitEndsAndReapsThemAfterTheKnownChildren) {
  ASSERT_TRUE(become_child_subreaper());
  // A finished call's job: its shell is gone when the exit comes.
  auto finished = shell("nohup sleep 300 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(finished);
  const int nohup_job = std::stoi(first_line(*finished));
  ASSERT_EQ(finished->wait(deadline_in(10s), CancelToken()), 0);
  finished.reset();
  ASSERT_TRUE(eventually([&] { return stat_of(nohup_job).ppid == ::getpid(); }, kPatience, kSlice))
      << "the shell's job did not come back to the program";
  // A running call with a job in its group and one that left it.
  auto running_call =
      shell("setsid sleep 300 >/dev/null 2>&1 & s=$!; sleep 300 & echo $s $!; wait", true);
  ASSERT_TRUE(running_call);
  const auto jobs = numbers(first_line(*running_call));
  ASSERT_EQ(jobs.size(), 2U);
  const int setsid_job = jobs[0];
  const int group_job = jobs[1];
  ASSERT_TRUE(
      eventually([&] { return stat_of(setsid_job).group == setsid_job; }, kPatience, kSlice));
  for (int pid : {nohup_job, setsid_job, group_job}) ASSERT_TRUE(running(pid)) << pid;

  end_all_children(Millis(300));
  EXPECT_EQ(running_call->try_wait(), kSignalExitBase + SIGTERM);
  // Ended, and reaped: the program was their parent, so a zombie would be its.
  for (int pid : {nohup_job, setsid_job, group_job}) {
    EXPECT_EQ(stat_of(pid).state, 0) << "process " << pid << " is left";
  }
  EXPECT_EQ(marked(), std::vector<int>{});
}

TEST_F(ProcessEnd, OrphansThatExitMeanwhileAreReapedWithoutTakingAnOwnersStatus) {
  ASSERT_TRUE(become_child_subreaper());
  // Children whose owners wait for them later: a Process's, and one that
  // other code forked in the program's own group (as a library would).
  auto known = shell("exit 7");
  ASSERT_TRUE(known);
  const pid_t foreign = ::fork();
  if (foreign == 0) ::_exit(5);
  ASSERT_GT(foreign, 0);
  // Jobs whose shell exits at once: they come back to the program, and end
  // while it runs.
  auto maker = shell("for i in 1 2 3; do sleep 300 & echo -n \"$! \"; done; echo");
  ASSERT_TRUE(maker);
  const auto orphans = numbers(first_line(*maker));
  ASSERT_EQ(orphans.size(), 3U);
  ASSERT_EQ(maker->wait(deadline_in(10s), CancelToken()), 0);
  maker.reset();
  for (int pid : orphans) {
    ASSERT_TRUE(eventually([&] { return stat_of(pid).ppid == ::getpid(); }, kPatience, kSlice))
        << pid;
    ::kill(pid, SIGKILL);  // the program's own child now, and unreaped
  }
  for (int pid : orphans) {
    EXPECT_TRUE(eventually([&] { return stat_of(pid).state == 0; }, kPatience, kSlice))
        << "orphan " << pid << " was left a zombie";
  }
  // Meanwhile short children come and go; each one's status is its own.
  for (int i = 0; i < 40; ++i) {
    auto quick = shell("exit " + std::to_string(i % 50));
    ASSERT_TRUE(quick);
    ASSERT_EQ(quick->wait(deadline_in(10s), CancelToken()), i % 50);
  }
  EXPECT_EQ(known->wait(deadline_in(10s), CancelToken()), 7);
  EXPECT_EQ(stat_of(foreign).state, 'Z') << "a child of other code was reaped behind its back";
  int st = 0;
  ASSERT_EQ(::waitpid(foreign, &st, 0), foreign);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5);
}

// What a launcher of links leaves (glib's launch forks twice): a program
// started in the program's own group whose parent has left comes back to the
// program. Nobody waits for it there, so once its zombie has stayed past the
// grace it is reaped; a child some code of that group will wait for is
// reaped by that code well within the grace.
TEST_F(ProcessEnd, AForgottenZombieOfTheProgramsOwnGroupIsReapedAfterTheGrace) {
  ASSERT_TRUE(become_child_subreaper(1500ms));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    const pid_t started = ::fork();
    if (started == 0) {
      ::usleep(200'000);  // exits once it has come back to the program
      ::_exit(0);
    }
    (void)!::write(fds[1], &started, sizeof started);
    ::_exit(0);
  }
  ASSERT_GT(launcher, 0);
  ::close(fds[1]);
  pid_t started = 0;
  ASSERT_EQ(::read(fds[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  ::close(fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(launcher, &st, 0), launcher);  // as the launching code does
  ASSERT_TRUE(eventually([&] { return stat_of(started).state == 'Z'; }, kPatience, kSlice))
      << started;
  EXPECT_EQ(stat_of(started).ppid, ::getpid());
  const auto zombie_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return stat_of(started).state == 0; }, kPatience, kSlice))
      << "the forgotten zombie " << started << " was never reaped";
  EXPECT_GE(Clock::now() - zombie_at, 1s) << "reaped before the grace was over";
  ASSERT_TRUE(become_child_subreaper());
}

TEST_F(ProcessEnd, AGroupKeeperPassesTheCommandThrough) {
  struct Case {
    std::string script;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"echo hi; echo oops >&2; exit 3", 3, "hi\n"},
      {"kill -9 $$", kSignalExitBase + SIGKILL, ""},
      // A SIGTERM to the group (the exit's first step) reaches the command.
      {"kill -TERM 0; sleep 5", kSignalExitBase + SIGTERM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = shell(c.script, true);
    ASSERT_TRUE(p);
    CapturedOutput out;
    // The keeper holds no end of the pipes: they end with the command.
    ASSERT_EQ(p->capture(out, 1000, 1000, deadline_in(10s), CancelToken()), ReadStatus::Eof);
    EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), c.code);
    EXPECT_EQ(out.out, c.out);
  }
  // Start failures read as without a keeper.
  for (bool keeper : {false, true}) {
    auto o = marked_options({"/nonexistent/tool"});
    o.group_keeper = keeper;
    auto missing = Process::spawn(o);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "cannot start /nonexistent/tool: No such file or directory");
  }
  // The group's id is the keeper's pid: killing the group ends the command
  // and its jobs, and the keeper, outside it, has reaped the command when
  // its own exit is seen.
  auto p = shell("sleep 300 & echo $$ $!; wait", true);
  ASSERT_TRUE(p);
  const auto pids = numbers(first_line(*p));
  ASSERT_EQ(pids.size(), 2U);
  EXPECT_EQ(stat_of(pids[0]).group, p->pid());
  EXPECT_EQ(stat_of(pids[1]).group, p->pid());
  EXPECT_NE(stat_of(p->pid()).group, p->pid());
  p->kill_group();
  EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), kSignalExitBase + SIGKILL);
  EXPECT_EQ(stat_of(pids[0]).state, 0);
  EXPECT_TRUE(eventually([&] { return !running(pids[1]); }, kPatience, kSlice));
}

TEST_F(ProcessEnd, WhatItStartedEndsWhenTheProgramIsKilled) {
  // The probe starts both from a worker thread that ends at once: a shell
  // with a group keeper (its job stays in the group) and a plain child that
  // does not end when its input does, as a lingering capability server.
  const fsys::path pids = dir_.path();
  auto probe = start(
      marked_options({std::string(FW_TESTING_BIN_DIR) + "/process_probe", "hold", pids.string(),
                      "sleep 300 & echo $$ $! > '" + (pids / "group").string() + "'; wait",
                      "echo $$ > '" + (pids / "plain").string() + "'; exec sleep 300"}));
  ASSERT_TRUE(probe);
  std::vector<int> started;
  ASSERT_TRUE(eventually(
      [&] {
        auto group = fs::read_file(pids / "group");
        auto plain = fs::read_file(pids / "plain");
        if (!fsys::exists(pids / "ready") || !group || !plain || !group->ends_with('\n') ||
            !plain->ends_with('\n')) {
          return false;
        }
        started = numbers(*group + *plain);
        return true;
      },
      kPatience, kSlice));
  ASSERT_EQ(started.size(), 3U);
  // The worker thread is long gone; everything still runs.
  std::this_thread::sleep_for(200ms);
  for (int pid : started) ASSERT_TRUE(running(pid)) << pid;

  ASSERT_EQ(::kill(probe->pid(), SIGKILL), 0);
  EXPECT_EQ(probe->wait(deadline_in(10s), CancelToken()), kSignalExitBase + SIGKILL);
  for (int pid : started) {
    EXPECT_TRUE(eventually([&] { return !running(pid); }, kPatience, kSlice))
        << "process " << pid << " runs on";
  }
  EXPECT_TRUE(eventually([&] { return marked().empty(); }, kPatience, kSlice));
}

// `unshare` for a private pid namespace (with its own /proc) where the
// probe's two sides run; a user namespace makes a non-root user its root.
std::vector<std::string> namespace_prefix() {
  std::vector<std::string> argv = {"unshare"};
  if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
  return argv;
}

TEST_F(ProcessEnd, NoGroupIdFreedByAChildsExitIsSignalled) {
  // "exit": end_all_children with a leader that ends at its SIGTERM while
  // another child ignores it; "kill": kill_group after the child was waited
  // for. In both, a stranger takes the pid as soon as it is free.
  for (const char* mode : {"exit", "kill"}) {
    SCOPED_TRACE(mode);
    testing::TempDir run("fw-group-reuse");
    auto argv = namespace_prefix();
    argv.insert(argv.end(),
                {"/bin/sh", "-c",
                 "\"$0\" stranger \"$2\" & \"$0\" reuse \"$1\" \"$2\"; s=$?; wait; exit $s",
                 std::string(FW_TESTING_BIN_DIR) + "/process_probe", mode, run.path().string()});
    auto spawned = Process::spawn(marked_options(argv));
    if (!spawned) GTEST_SKIP() << "no unshare here: " << spawned.error();
    auto& p = *spawned;
    CapturedOutput out;
    ASSERT_EQ(p->capture(out, 4096, 4096, deadline_in(60s), CancelToken()), ReadStatus::Eof);
    const auto code = p->wait(deadline_in(10s), CancelToken());
    if (code != 0 && out.err.find("unshare") != std::string::npos) {
      GTEST_SKIP() << "no private pid namespace here: " << out.err;
    }
    EXPECT_EQ(code, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("stranger alive with pid")) << out.out << out.err;
  }
}

}  // namespace
}  // namespace fw
