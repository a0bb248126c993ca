// Child processes: spawn, pipes, environment, waits, group kill, reaping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/children.h"
#include "base/fs.h"
#include "base/process.h"
#include "testing/cancel_after.h"
#include "testing/eventually.h"
#include "testing/fd_count.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CancelAfter;
using testing::eventually;

std::unique_ptr<Process> start(ProcessOptions o) {
  auto p = Process::spawn(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

std::unique_ptr<Process> sh(const std::string& script, Stdio in = Stdio::Null) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.in = in;
  return start(std::move(o));
}

// Reads all of stdout to its end.
std::string read_all_stdout(Process& p) {
  std::string out;
  while (p.read_stdout(out, 1 << 16, deadline_in(10s), CancelToken()) == ReadStatus::Data) {
  }
  return out;
}

// State letter from /proc/<pid>/stat, or 0 when the process does not exist
// (a process that goes while its stat is read fails the read with ESRCH).
char proc_state(int pid) {
  auto read = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return 0;
  const std::string& stat = *read;
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// A process we do not own is over once it is gone or a zombie waiting for
// whoever adopted it.
bool ended_soon(int pid) {
  return eventually(
      [&] {
        const char s = proc_state(pid);
        return s == 0 || s == 'Z';
      },
      5s, 5ms);
}

TEST(Process, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},           {"exit 3", 3},          {"exit 255", 255},
      {"kill -9 $$", 128 + 9}, {"kill -TERM $$", 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = sh(c.script);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), c.code);
    EXPECT_EQ(p->try_wait(), c.code) << "the code is kept after the reap";
  }
}

TEST(Process, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  ProcessOptions o;
  o.argv = {"printf", "[%s]", "two words", "$HOME", "; echo injected", "'q'", "*", "", "中文"};
  auto p = start(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_all_stdout(*p), "[two words][$HOME][; echo injected]['q'][*][][中文]");
  EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);
}

TEST(Process, StartFailuresNameTheProgram) {
  fw::testing::TempDir temp("fw-proc");
  const auto& dir = temp.path();
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  chmod(plain.c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {{"fw-no-such-program-here"}, {}, {"fw-no-such-program-here", "No such file"}},
      {{"/nonexistent/tool", "-x"}, {}, {"/nonexistent/tool", "No such file"}},
      {{plain.string()}, {}, {plain.string(), "Permission denied"}},
      {{"/bin/true"}, dir / "missing", {"/bin/true", (dir / "missing").string()}},
      {{}, {}, {"empty"}},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    auto p = Process::spawn(o);
    ASSERT_FALSE(p.has_value());
    for (const auto& part : c.parts) {
      EXPECT_NE(p.error().find(part), std::string::npos) << p.error();
    }
  }
}

TEST(Process, BothStreamsOfAMegabyteEachDoNotDeadlock) {
  // stderr is filled first: reading stdout alone would block the child.
  const std::string script =
      "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; head -c 1000 /dev/zero >&2";
  {  // capture() on one thread
    auto p = sh(script);
    ASSERT_TRUE(p);
    CapturedOutput c;
    EXPECT_EQ(p->capture(c, 4 << 20, 4 << 20, deadline_in(20s), CancelToken()), ReadStatus::Eof);
    EXPECT_EQ(c.out.size(), 1048576u);
    EXPECT_EQ(c.err.size(), 1048576u + 1000u);
    EXPECT_FALSE(c.out_truncated || c.err_truncated);
    EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);
  }
  {  // one reader thread per stream
    auto p = sh(script);
    ASSERT_TRUE(p);
    std::string err;
    std::thread err_reader([&] {
      while (p->read_stderr(err, 4096, deadline_in(20s), CancelToken()) == ReadStatus::Data) {
      }
    });
    std::string out = read_all_stdout(*p);
    err_reader.join();
    EXPECT_EQ(out.size(), 1048576u);
    EXPECT_EQ(err.size(), 1048576u + 1000u);
  }
}

TEST(Process, CaptureKeepsItsCapAndDrainsTheRest) {
  auto p = sh("head -c 100000000 /dev/zero; printf 0123456789 >&2");
  ASSERT_TRUE(p);
  CapturedOutput c;
  EXPECT_EQ(p->capture(c, 1000, 4, deadline_in(60s), CancelToken()), ReadStatus::Eof);
  EXPECT_EQ(c.out, std::string(1000, '\0'));
  EXPECT_TRUE(c.out_truncated);
  EXPECT_EQ(c.err, "0123");
  EXPECT_TRUE(c.err_truncated);
  // Drained to the end: the child was not stopped by a full or closed pipe.
  EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);
}

TEST(Process, CaptureAndReadsEndOnTheDeadlineOrTheToken) {
  auto p = sh("echo early; exec sleep 10");
  ASSERT_TRUE(p);
  CapturedOutput c;
  // A loaded machine may need more than one short capture to see the echo.
  const auto give_up = Clock::now() + 10s;
  ReadStatus st;
  Clock::duration took;
  do {
    auto start = Clock::now();
    st = p->capture(c, 100, 100, deadline_in(100ms), CancelToken());
    took = Clock::now() - start;
  } while (c.out.empty() && Clock::now() < give_up);
  EXPECT_EQ(st, ReadStatus::TimedOut);
  EXPECT_GE(took, 100ms);
  EXPECT_EQ(c.out, "early\n");

  CancelToken t;
  CancelAfter canceller(t, 50ms);
  std::string out;
  EXPECT_EQ(p->read_stdout(out, 100, clock::MonoTime::max(), t), ReadStatus::Cancelled);
  auto woke = Clock::now();
  canceller.join();
  // Well short of the wait's own end; roomy for a loaded machine.
  EXPECT_LT(woke - canceller.cancelled_at(), 3s);
  EXPECT_EQ(p->read_stderr(out, 100, deadline_in(10s), t), ReadStatus::Cancelled);
  EXPECT_EQ(p->read_stdout(out, 100, deadline_in(30ms), CancelToken()), ReadStatus::TimedOut);
  EXPECT_TRUE(out.empty());
}

TEST(Process, WaitEndsOnTheDeadlineOrTheToken) {
  ProcessOptions o;
  o.argv = {"/bin/sleep", "10"};
  auto p = start(o);
  ASSERT_TRUE(p);
  auto start_time = Clock::now();
  EXPECT_EQ(p->wait(deadline_in(50ms), CancelToken()), std::nullopt);
  EXPECT_GE(Clock::now() - start_time, 50ms);

  CancelToken t;
  CancelAfter canceller(t, 50ms);
  EXPECT_EQ(p->wait(deadline_in(10s), t), std::nullopt);
  auto woke = Clock::now();
  canceller.join();
  // Well short of the 10 s deadline; roomy for a loaded sanitizer run.
  EXPECT_LT(woke - canceller.cancelled_at(), 3s);
  EXPECT_EQ(p->try_wait(), std::nullopt);
}

TEST(Process, KillingTheGroupLeavesNoProcessAndNoZombie) {
  // The shell prints its background sleep's pid, then waits for it.
  auto p = sh("sleep 30 & echo $!; wait");
  ASSERT_TRUE(p);
  int leader = p->pid();
  LineBuffer lines;
  std::optional<std::string> line;
  while (!line) {
    std::string chunk;
    ASSERT_EQ(p->read_stdout(chunk, 100, deadline_in(10s), CancelToken()), ReadStatus::Data);
    lines.feed(chunk);
    line = lines.next_line();
  }
  int grandchild = std::stoi(*line);
  EXPECT_NE(proc_state(grandchild), 0);
  EXPECT_EQ(getpgid(grandchild), leader) << "the grandchild shares the child's group";

  p->kill_group();
  EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 137);
  EXPECT_TRUE(ended_soon(grandchild));
  EXPECT_EQ(proc_state(leader), 'Z') << "the leader's zombie keeps the group id while p lives";
  p.reset();
  EXPECT_EQ(proc_state(leader), 0) << "reaped once the Process goes";
}

TEST(Process, DestroyingARunningProcessKillsAndReapsIt) {
  auto p = sh("sleep 30 & echo $!; wait");
  ASSERT_TRUE(p);
  int leader = p->pid();
  std::string out;
  while (out.find('\n') == std::string::npos) {
    ASSERT_EQ(p->read_stdout(out, 100, deadline_in(10s), CancelToken()), ReadStatus::Data);
  }
  int grandchild = std::stoi(out);
  auto start_time = Clock::now();
  p.reset();
  EXPECT_LT(Clock::now() - start_time, 5s);
  EXPECT_EQ(proc_state(leader), 0);
  EXPECT_TRUE(ended_soon(grandchild));
}

TEST(Process, DetachedChildRunsOnAndIsReapedInTheBackground) {
  auto p = sh("read x; exit 0", Stdio::Pipe);
  ASSERT_TRUE(p);
  int pid = p->pid();
  ASSERT_TRUE(p->write_stdin(""));
  p->detach();
  EXPECT_EQ(p->try_wait(), std::nullopt);
  p.reset();  // closes stdin, so the shell's read ends and it exits
  (void)eventually([&] { return proc_state(pid) == 0; }, 5s, 5ms);
  EXPECT_EQ(proc_state(pid), 0) << "the detached child was not reaped";
}

// The first line a child prints.
std::string first_line(Process& p) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    if (p.read_stdout(out, 100, deadline_in(10s), CancelToken()) != ReadStatus::Data) break;
  }
  return out.substr(0, out.find('\n'));
}

TEST(Process, EndAllChildrenEndsEveryGroupThatStillRunsAndADetachedChild) {
  // Each shell prints its background sleep's pid once its traps are set.
  struct Case {
    std::string script;
    int code;  // the shell's exit code once ended
  };
  const Case cases[] = {
      {"sleep 30 & echo $!; wait", kSignalExitBase + SIGTERM},
      // Deaf to SIGTERM, its sleep too: SIGKILL once the grace is over.
      {"trap '' TERM; sleep 30 & echo $!; wait", kSignalExitBase + SIGKILL},
  };
  std::vector<std::unique_ptr<Process>> shells;
  std::vector<int> sleeps;
  for (const auto& c : cases) {
    shells.push_back(sh(c.script));
    ASSERT_TRUE(shells.back());
    sleeps.push_back(std::stoi(first_line(*shells.back())));
  }
  auto finished = sh("exit 3");
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->wait(deadline_in(10s), CancelToken()), 3);
  auto given_up = start({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(given_up);
  const int given_up_pid = given_up->pid();
  given_up->detach();

  end_all_children(Millis(300));
  for (std::size_t i = 0; i < shells.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    EXPECT_EQ(shells[i]->try_wait(), cases[i].code) << "ended and reaped";
    EXPECT_TRUE(ended_soon(sleeps[i])) << "its group went with it";
  }
  EXPECT_EQ(finished->try_wait(), 3);
  // Given up by its Process, still started by the program: ended and reaped.
  EXPECT_EQ(proc_state(given_up_pid), 0);
}

TEST(Process, EnvironmentAddRemoveAndCredentials) {
  testing::ScopedEnv key("CORVANE_KEY", "secret-key");
  testing::ScopedEnv token("HV_USER_TOKEN", "secret-token");
  testing::ScopedEnv drop("FW_TEST_DROP_ME", "x");
  testing::ScopedEnv override_("FW_TEST_OVERRIDE", "old");
  const std::string probe =
      "echo \"${CORVANE_KEY-unset}|${HV_USER_TOKEN-unset}|${FW_TEST_DROP_ME-unset}|"
      "${FW_TEST_OVERRIDE-unset}|${FW_TEST_NEW-unset}\"";
  struct Case {
    const char* name;
    bool remove_credentials;
    std::vector<std::string> remove;
    std::map<std::string, std::string> add;
    std::string want;
  };
  const Case cases[] = {
      {"credentials dropped by default", true, {}, {}, "unset|unset|x|old|unset\n"},
      {"remove and add",
       true,
       {"FW_TEST_DROP_ME"},
       {{"FW_TEST_NEW", "n"}, {"FW_TEST_OVERRIDE", "new"}},
       "unset|unset|unset|new|n\n"},
      {"credentials kept when asked", false, {}, {}, "secret-key|secret-token|x|old|unset\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.argv = {"sh", "-c", probe};  // found through PATH
    o.remove_credentials = c.remove_credentials;
    o.env_remove = c.remove;
    o.env_add = c.add;
    auto p = start(o);
    ASSERT_TRUE(p);
    EXPECT_EQ(read_all_stdout(*p), c.want);
    EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);
  }

  ProcessOptions bare;
  bare.argv = {"env"};
  bare.inherit_env = false;
  bare.env_add = {{"ONLY", "this"}};
  auto p = start(bare);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_all_stdout(*p), "ONLY=this\n");

  // What a child started with the defaults really gets: the program's
  // environment without the credentials.
  auto dump = start({.argv = {"env"}});
  ASSERT_TRUE(dump);
  const std::string env = "\n" + read_all_stdout(*dump);
  EXPECT_EQ(env.find("\nCORVANE_KEY="), std::string::npos);
  EXPECT_EQ(env.find("\nHV_USER_TOKEN="), std::string::npos);
  EXPECT_NE(env.find("\nFW_TEST_DROP_ME=x\n"), std::string::npos) << "the rest is inherited";
  EXPECT_EQ(dump->wait(deadline_in(10s), CancelToken()), 0);
}

TEST(Process, TakenCredentialsLeaveTheEnvironmentAndTheProgramUnreadable) {
  // The probe takes its credentials as the program's start does, then looks
  // at itself and at a group keeper of its own from outside. It runs as
  // another user, without capabilities, as its children then do: a root
  // reader's CAP_SYS_PTRACE reads anything, and no reader without
  // capabilities reads a root process that has them, dumpable or not.
  fw::testing::TempDir place("fw-secrets");
  std::filesystem::permissions(
      place.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
  const std::filesystem::path probe_bin = place.path() / "process_probe";
  std::filesystem::copy_file(std::string(FW_TESTING_BIN_DIR) + "/process_probe", probe_bin);
  const std::string key = "probe-key-4f1c";
  const std::string token = "probe-token-9b2e";
  auto probe = start({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               probe_bin.string(), "secrets"},
                      .cwd = place.path(),
                      .env_add = {{"CORVANE_KEY", key}, {"HV_USER_TOKEN", token}}});
  ASSERT_TRUE(probe);
  const std::string out = read_all_stdout(*probe);
  EXPECT_EQ(probe->wait(deadline_in(30s), CancelToken()), 0) << out;
  std::map<std::string, std::pair<std::string, std::string>> looks;  // look -> status, output
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto a = line.find('|');
    const auto b = line.find('|', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    looks[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  EXPECT_FALSE(looks.contains("taken")) << looks["taken"].second;
  // Gone from the environment block itself, which /proc shows.
  ASSERT_TRUE(looks.contains("own")) << out;
  const std::string& own = looks["own"].second;
  EXPECT_EQ(own.find(key), std::string::npos) << own;
  EXPECT_EQ(own.find(token), std::string::npos) << own;
  EXPECT_NE(own.find("PATH="), std::string::npos) << "the rest is there: " << own;
  // Unreadable to a process of the same user: the program's environment
  // and memory, and its keeper's environment; another child's is readable.
  for (const char* name : {"child", "child-mem", "shell"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(looks.contains(name)) << out;
    EXPECT_NE(looks[name].first, "0") << looks[name].second;
    EXPECT_NE(looks[name].second.find("Permission denied"), std::string::npos)
        << looks[name].second;
  }
  ASSERT_TRUE(looks.contains("sibling")) << out;
  EXPECT_EQ(looks["sibling"].first, "0") << looks["sibling"].second;
  EXPECT_NE(looks["sibling"].second.find("PATH="), std::string::npos);
  // Kept for the children that are to inherit them, and for them alone.
  EXPECT_EQ(looks["inherits"], std::make_pair(std::string("0"), key + " " + token + " "));
  EXPECT_EQ(looks["plain"], std::make_pair(std::string("0"), std::string("unset unset ")));
}

TEST(Process, CredentialValueBeforeTheyAreTaken) {
  // A program that never takes them (a test) reads the environment as it is.
  testing::ScopedEnv key("CORVANE_KEY", "now-set");
  EXPECT_EQ(credential_value("CORVANE_KEY"), "now-set");
  key.set(std::nullopt);
  EXPECT_EQ(credential_value("CORVANE_KEY"), std::nullopt);
}

TEST(Process, WorkingFolder) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "pwd -P"};
  o.cwd = dir;
  auto p = start(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_all_stdout(*p), dir.string() + "\n");
}

TEST(Process, StdinLinesAreEchoedBackByCat) {
  ProcessOptions o;
  o.argv = {"/bin/cat"};
  o.in = Stdio::Pipe;
  auto p = start(o);
  ASSERT_TRUE(p);
  LineBuffer lines;
  auto next = [&]() -> std::optional<std::string> {
    for (;;) {
      if (auto l = lines.next_line()) return l;
      std::string chunk;
      if (p->read_stdout(chunk, 4096, deadline_in(10s), CancelToken()) != ReadStatus::Data) {
        return std::nullopt;
      }
      lines.feed(chunk);
    }
  };
  ASSERT_TRUE(p->write_stdin("{\"id\":1}\n"));
  EXPECT_EQ(next(), "{\"id\":1}");
  ASSERT_TRUE(p->write_stdin("第二行\r\nthird"));
  EXPECT_EQ(next(), "第二行\r");
  p->close_stdin();
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(lines.take_rest(), "third");
  EXPECT_FALSE(p->write_stdin("x")) << "stdin is closed";
  EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);

  // Writer and reader on different threads, more than a pipe holds.
  auto q = start(o);
  ASSERT_TRUE(q);
  const std::string big(3 << 20, 'a');
  std::thread writer([&] {
    EXPECT_TRUE(q->write_stdin(big));
    q->close_stdin();
  });
  EXPECT_EQ(read_all_stdout(*q).size(), big.size());
  writer.join();
}

TEST(Process, WritingToAChildThatIsGoneFailsQuietly) {
  auto p = sh("exit 0", Stdio::Pipe);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);
  auto w = p->write_stdin(std::string(1 << 20, 'x'));  // EPIPE, not SIGPIPE
  EXPECT_EQ(w.outcome, WaitOutcome::Gone);
  EXPECT_EQ(w.error, EPIPE);
}

TEST(Process, WriteToAChildThatStopsReadingEndsByDeadlineOrToken) {
  // More than a pipe holds, to a child that never reads: the write must come
  // back with what got through.
  const std::string big(4 << 20, 'x');
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    bool cancel;
    WaitOutcome want;
  };
  const Case cases[] = {{"deadline", 300ms, false, WaitOutcome::TimedOut},
                        {"token", 60s, true, WaitOutcome::Cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = sh("sleep 30", Stdio::Pipe);
    ASSERT_TRUE(p);
    CancelToken token;
    std::optional<CancelAfter> canceller;
    if (c.cancel) canceller.emplace(token, 300ms);
    const auto t0 = Clock::now();
    auto w = p->write_stdin(big, deadline_in(c.deadline), token);
    canceller.reset();
    EXPECT_EQ(w.outcome, c.want);
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_GT(w.written, 0u) << "the pipe's room was used";
    EXPECT_LT(w.written, big.size());
    p->kill_group();
  }
}

TEST(Process, NullAndInheritedStreams) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo to-null; echo to-null >&2"};
  o.in = Stdio::Null;
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  auto p = start(o);
  ASSERT_TRUE(p);
  std::string out;
  EXPECT_EQ(p->read_stdout(out, 10, deadline_in(1s), CancelToken()), ReadStatus::Eof);
  CapturedOutput c;
  EXPECT_EQ(p->capture(c, 10, 10, deadline_in(1s), CancelToken()), ReadStatus::Eof);
  EXPECT_FALSE(p->write_stdin("x"));
  EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);

  o.argv = {"/bin/true"};
  o.err = Stdio::Inherit;
  auto q = start(o);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->wait(deadline_in(10s), CancelToken()), 0);
}

TEST(Process, NotEndedWhenTheThreadThatStartedItEnds) {
  // A worker thread that asks for a child that must die with the program and
  // ends at once: the parent-death signal follows the thread that forked, so
  // the child must not have been forked by this one.
  std::unique_ptr<Process> p;
  std::thread worker([&] {
    ProcessOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.kill_on_parent_death = true;
    p = start(o);
  });
  worker.join();
  ASSERT_TRUE(p);
  // The signal would come as the thread ends; half a second is plenty.
  EXPECT_EQ(p->wait(deadline_in(500ms), CancelToken()), std::nullopt)
      << "the child was ended with the thread that asked for it";
  p.reset();
}

TEST(Process, EveryPathClosesItsDescriptors) {
  // Compared by the files held, not their count: a child an earlier test
  // left to the background reaper may close its descriptors meanwhile.
  const auto before = fw::testing::open_descriptor_set();
  for (int round = 0; round < 3; ++round) {
    {  // all three pipes, read to the end, waited for
      ProcessOptions o;
      o.argv = {"/bin/sh", "-c", "cat; echo err >&2"};
      o.in = Stdio::Pipe;
      auto p = start(o);
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->write_stdin("x\n"));
      p->close_stdin();
      CapturedOutput c;
      EXPECT_EQ(p->capture(c, 100, 100, deadline_in(10s), CancelToken()), ReadStatus::Eof);
      EXPECT_EQ(p->wait(deadline_in(10s), CancelToken()), 0);
    }
    {  // start failures after the pipes were made
      ProcessOptions o;
      o.argv = {"/nonexistent/tool"};
      o.in = Stdio::Pipe;
      EXPECT_FALSE(Process::spawn(o).has_value());
      o.argv = {"/bin/true"};
      o.cwd = "/nonexistent/folder";
      EXPECT_FALSE(Process::spawn(o).has_value());
    }
    {  // reads that end on the deadline or the token, then destroyed while running
      auto p = sh("exec sleep 10", Stdio::Pipe);
      ASSERT_TRUE(p);
      std::string out;
      EXPECT_EQ(p->read_stdout(out, 10, deadline_in(20ms), CancelToken()), ReadStatus::TimedOut);
      CancelToken t;
      CancelAfter canceller(t, 20ms);
      EXPECT_EQ(p->wait(deadline_in(10s), t), std::nullopt);
      canceller.join();
    }
    {  // detached, then reaped in the background
      auto p = sh("exit 0");
      ASSERT_TRUE(p);
      p->detach();
    }
  }
  // The last round's children are reaped in the background, which closes
  // their descriptors: waited for, not read at once (late on a loaded machine).
  EXPECT_TRUE(eventually([&] { return fw::testing::opened_nothing_since(before); }, 30s, 10ms))
      << fw::testing::open_descriptor_set().size() << " open, " << before.size() << " before";
}

TEST(LineBuffer, LinesSurviveEverySplitOfTheStream) {
  const std::string stream = "a\nbc\r\n\n一二三\nrest";
  const std::vector<std::string> want = {"a", "bc\r", "", "一二三"};
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    SCOPED_TRACE(step);
    LineBuffer b;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      b.feed(std::string_view(stream).substr(i, step));
      while (auto l = b.next_line()) got.push_back(*l);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(b.take_rest(), "rest");
    EXPECT_EQ(b.take_rest(), "");
    EXPECT_EQ(b.next_line(), std::nullopt);
  }
}

}  // namespace
}  // namespace fw
