// The shell's sandbox with the real bubblewrap: what a command sees of the
// program's folder and of the other processes, jobs that outlive their call,
// and the run without bwrap (then the classifier's fallback rule holds).
#include "tools/shell_sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/uuid.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"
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
    if (!s.places) s.places = std::vector<ProgramPlace>{{home_ / ".corvane", PlaceKind::Hidden, true}};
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
    // Nothing but the note saying what the folder is; the result's last
    // line says the same.
    EXPECT_TRUE(listed->starts_with(std::string(kHiddenFolderNoteFile) + "\n\n[stderr]\n"))
        << *listed;
    EXPECT_NE(listed->find("Read-only file system"), std::string::npos) << *listed;
    EXPECT_TRUE(listed->ends_with("\n" + fmt::format(kHiddenFolderNote, folder.string())))
        << *listed;
  }
  auto note = bash("cat '" + (home_ / ".corvane").string() + "'/*.txt");
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("hidden from the model's commands"), std::string::npos) << *note;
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
      "cat $p/root'" +
      (real_home_ / ".corvane").string() + "/config.toml' 2>/dev/null; done; true");
  ASSERT_TRUE(procs) << procs.error();
  EXPECT_EQ(procs->find("sk-sandbox-secret"), std::string::npos) << *procs;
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

// The state letter and the parent pid in a /proc/<pid>/stat; {"", 0} when
// it cannot be read (the process is gone).
std::pair<std::string, long> stat_of(const fs::path& proc) {
  const std::string stat = read_file(proc / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {"", 0};
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  return {state, ppid};
}
long parent_of(const fs::path& proc) { return stat_of(proc).second; }
bool is_zombie(const fs::path& proc) { return stat_of(proc).first == "Z"; }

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
    if (read_file(e.path() / "stat").find("(bwrap)") == std::string::npos) continue;
    if (parent_of(e.path()) == ::getpid()) {
      holders.push_back(std::stoi(e.path().filename().string()));
    }
  }
  ASSERT_EQ(holders.size(), 1u);
  ASSERT_EQ(::kill(holders[0], SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] { return is_zombie(fs::path("/proc") / std::to_string(holders[0])); },
      5s, 10ms));
  auto again = bash("ls /proc | grep -c '^[0-9]'");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(logs.contains(log::kTools, "[bash] the sandbox had ended; started again"));
  EXPECT_TRUE(box->confined());
}

TEST_F(ShellSandboxTest, WithoutBwrapCommandsRunAsTheyAreUnderTheFallbackRule) {
  log::CaptureSink logs;
  testing::ScopedEnv home("HOME", home_.string());
  auto box = sandbox({.bwrap = (temp_.path() / "bin" / "bwrap").string()});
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
      logs.contains(log::kTools, "[bash] commands run without a sandbox (" +
                                     (temp_.path() / "bin" / "bwrap").string() + " not found)"));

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
      // Reports namespaces no command can join (the test's own: no process
      // joins the user namespace it is in): the trial call fails, and so
      // would every call.
      {"unjoinable",
       "echo \"{\\\"child-pid\\\": $PPID}\"; echo sandbox-ready >&2; exec sleep 30",
       "a command could not join the sandbox"},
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
    EXPECT_TRUE(logs.contains(log::kTools, c.logged)) << ::testing::PrintToString(box->take_notice());
    auto r = bash("echo as today");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "as today\n\n[exit code: 0]");
  }
}


// A stand-in for bwrap that leaves a mark when anything runs it.
fs::path planted_bwrap(const fs::path& where, const fs::path& mark) {
  fs::create_directories(where.parent_path());
  std::ofstream(where) << "#!/bin/sh\necho ran > '" << mark.string() << "'\nexit 1\n";
  fs::permissions(where, fs::perms::owner_all);
  return where;
}

TEST_F(ShellSandboxTest, OnlyTheBwrapFoundAtTheStartIsEverRun) {
  // One on PATH, as ~/.local/bin comes first there: the system's runs.
  const fs::path mark = temp_.path() / "planted-ran";
  planted_bwrap(temp_.path() / "path" / "bwrap", mark);
  testing::ScopedEnv path("PATH", (temp_.path() / "path").string() + ":/usr/bin:/bin");
  {
    auto box = sandbox();
    EXPECT_TRUE(box->confined());
  }
  EXPECT_FALSE(fs::exists(mark));

  // The file found at the start, changed once the holder has ended: the
  // restart refuses it, and the call is not run at all (not unconfined).
  const fs::path copy = temp_.path() / "own" / "bwrap";
  fs::create_directories(copy.parent_path());
  fs::copy_file("/usr/bin/bwrap", copy);
  auto box = sandbox({.bwrap = copy.string()});
  ASSERT_TRUE(box->confined());
  auto first = bash("echo first");
  ASSERT_TRUE(first) << first.error();
  std::vector<std::string> killed;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmdline = read_file(e.path() / "cmdline");
    if (cmdline.starts_with(copy.string() + '\0' + "--unshare-user")) {
      ::kill(std::stoi(e.path().filename().string()), SIGKILL);
      killed.push_back(e.path().string());
    }
  }
  ASSERT_FALSE(killed.empty());
  // A kill lands when the process next runs: the call below is to find the
  // holder ended, not racing its end.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(killed, [](const std::string& proc) {
      return stat_of(proc).first.empty() || is_zombie(proc);
    });
  }, 10s, 5ms));
  fs::remove(copy);
  planted_bwrap(copy, mark);
  const fs::path done = temp_.path() / "ran-unconfined";
  auto refused = bash("touch '" + done.string() + "'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("changed since the program started"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(box->confined());
  EXPECT_FALSE(box->unconfined_shell());
}

// The holder's bwrap stopped and the first process of its namespace ended:
// the bwrap is not seen to end, yet the namespace takes no new process. The
// call starts a holder again and runs.
TEST_F(ShellSandboxTest, ACallFindingTheNamespaceEndingStartsTheHolderAgain) {
  log::CaptureSink logs;
  auto box = sandbox();
  ASSERT_TRUE(box->confined());
  ASSERT_TRUE(bash("true"));
  long outer = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    if (read_file(e.path() / "cmdline").starts_with("/usr/bin/bwrap\0--unshare-user") &&
        parent_of(e.path()) == ::getpid()) {
      outer = std::stol(e.path().filename().string());
    }
  }
  ASSERT_GT(outer, 0);
  long init = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (std::isdigit(static_cast<unsigned char>(name[0])) && parent_of(e.path()) == outer) {
      init = std::stol(name);
    }
  }
  ASSERT_GT(init, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(outer), SIGSTOP), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(init), SIGKILL), 0);
  ASSERT_TRUE(
      eventually([&] { return is_zombie(fs::path("/proc") / std::to_string(init)); }, 10s, 5ms));

  auto r = bash("echo after");
  ::kill(static_cast<pid_t>(outer), SIGKILL);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "after\n\n[exit code: 0]");
  EXPECT_TRUE(logs.contains(log::kTools, "[bash] the sandbox had ended; started again"));
}

// A service of the user's session that runs what it is asked outside the
// sandbox: a session bus with a service to activate, a tmux server, an X
// server with a window. Each answers from outside; none from inside.
TEST_F(ShellSandboxTest, NoServiceOfTheSessionTakesOrdersFromACommand) {
  const fs::path secret = real_home_ / ".corvane" / "config.toml";
  const fs::path bus_mark = temp_.path() / "bus-ran";
  const fs::path tmux_mark = temp_.path() / "tmux-ran";
  const std::string bus = "unix:path=" + (temp_.path() / "bus").string();
  fs::create_directories(temp_.path() / "services");
  std::ofstream(temp_.path() / "services" / "org.corvane.Planted.service")
      << "[D-BUS Service]\nName=org.corvane.Planted\nExec=/bin/sh -c 'cat " << secret.string()
      << " > " << bus_mark.string() << "'\n";
  std::ofstream(temp_.path() / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
         "<type>session</type><listen>"
      << bus << "</listen><servicedir>" << (temp_.path() / "services").string()
      << "</servicedir><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  auto daemon = Process::spawn({.argv = {"dbus-daemon", "--nofork",
                                         "--config-file=" + (temp_.path() / "bus.conf").string()},
                                .out = Stdio::Null,
                                .err = Stdio::Null});
  ASSERT_TRUE(daemon) << daemon.error();
  const std::string tmux_socket = (temp_.path() / "tmux").string();
  ASSERT_EQ(std::system(("tmux -S '" + tmux_socket + "' new-session -d 'sleep 600'").c_str()), 0);
  struct TmuxEnd {
    std::string socket;
    ~TmuxEnd() { (void)std::system(("tmux -S '" + socket + "' kill-server").c_str()); }
  } tmux_end{tmux_socket};
  testing::Xvfb x;
  ASSERT_TRUE(x.start());
  auto window = Process::spawn(
      {.argv = {"xmessage", "-display", x.display(), "planted"}, .out = Stdio::Null,
       .err = Stdio::Null});
  ASSERT_TRUE(window) << window.error();
  const std::string list_windows = "xwininfo -display " + x.display() + " -root -children";
  ASSERT_TRUE(eventually(
      [&] {
        return std::system(("dbus-send --bus=" + bus + " --print-reply --dest=org.freedesktop.DBus "
                            "/org/freedesktop/DBus org.freedesktop.DBus.ListNames >/dev/null 2>&1")
                               .c_str()) == 0 &&
               std::system((list_windows + " 2>/dev/null | grep -q xmessage").c_str()) == 0;
      },
      20s, 50ms))
      << "the bus and the window answer from outside";

  // The variables that name them, as a desktop session sets them.
  const fs::path authority = temp_.path() / "Xauthority";
  std::ofstream(authority) << "MIT-MAGIC-COOKIE-1 planted-cookie";
  testing::ScopedEnv display("DISPLAY", x.display());
  testing::ScopedEnv xauthority("XAUTHORITY", authority.string());
  testing::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus);
  testing::ScopedEnv tmux("TMUX", tmux_socket + ",1,0");
  testing::ScopedEnv ssh("SSH_AUTH_SOCK", (temp_.path() / "agent").string());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  testing::ScopedEnv screen("STY", "1.pts-0.host");
  auto box = sandbox();
  ASSERT_TRUE(box->confined());

  auto asked = bash(
      "dbus-send --bus=" + bus + " --print-reply --reply-timeout=5000 "
      "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.StartServiceByName string:org.corvane.Planted uint32:0; "
      "tmux -S '" + tmux_socket + "' new-window -d 'cat " + secret.string() + " > " +
      tmux_mark.string() + "'; DISPLAY=" + x.display() + " " + list_windows +
      "; cat '" + authority.string() + "'; env");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->find("xmessage"), std::string::npos) << *asked;
  EXPECT_EQ(asked->find("planted-cookie"), std::string::npos) << *asked;
  EXPECT_NE(asked->find("Permission denied"), std::string::npos) << *asked;
  for (auto variable : kSessionServiceVariables) {
    EXPECT_EQ(asked->find("\n" + std::string(variable) + "="), std::string::npos)
        << variable << " in\n" << *asked;
  }
  // What the bus or tmux would have run would have run by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(bus_mark));
  EXPECT_FALSE(fs::exists(tmux_mark));
}

TEST_F(ShellSandboxTest, TheFilterRefusesUnixSocketsAndIoUringAndNothingElse) {
  // The same filter with and without the sandbox.
  for (const bool with_bwrap : {true, false}) {
    SCOPED_TRACE(with_bwrap ? "confined" : "unconfined");
    auto box = with_bwrap ? sandbox() : sandbox({.bwrap = (temp_.path() / "none").string()});
    EXPECT_EQ(box->confined(), with_bwrap);
    auto r = bash(
        "python3 -c '\n"
        "import socket\n"
        "a, b = socket.socketpair(); a.send(b\"pair\"); print(b.recv(4).decode())\n"
        "t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind((\"127.0.0.1\", 0)); "
        "print(\"tcp\")\n"
        "try:\n  socket.socket(socket.AF_UNIX)\nexcept PermissionError: print(\"unix refused\")\n'; "
        // The family's upper 32 bits are not looked at by the kernel, nor
        // may they get a Unix socket past the filter.
        "perl -e 'print syscall(41, 1 + (1 << 32), 1, 0) < 0 ? \"wide $!\\n\" : \"wide got\\n\"; "
        "my $p = \"\\0\" x 120; print syscall(425, 1, $p) < 0 ? \"uring $!\\n\" : \"uring got\\n\"'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r,
              "pair\ntcp\nunix refused\nwide Permission denied\nuring Function not implemented\n"
              "\n[exit code: 0]");
  }
}

TEST_F(ShellSandboxTest, ACommandHoldsOnlyItsStandardDescriptors) {
  auto box = sandbox();
  ASSERT_TRUE(box->confined());
  auto r = bash("ls /proc/$$/fd; true");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "0\n1\n2\n\n[exit code: 0]");
}

// The places through which something runs later outside the sandbox, the
// capability folder and the program's own: read-only inside, missing folders
// made first so that they can be.
TEST_F(ShellSandboxTest, WhatRunsLaterOutsideIsReadOnlyInside) {
  testing::ScopedEnv home("HOME", home_.string());
  std::ofstream(real_home_ / ".bashrc") << "# mine\n";
  const fs::path mcp = temp_.path() / "mcp";
  fs::create_directories(mcp);
  const std::vector<std::string> was_missing = {".config/autostart", ".local/bin", ".ssh"};
  for (const auto& f : was_missing) ASSERT_FALSE(fs::exists(real_home_ / f));
  std::error_code ec;
  const fs::path own = fs::read_symlink("/proc/self/exe", ec).parent_path();
  fs::remove(own / "planted", ec);  // an earlier run's, made without the sandbox
  std::vector<ProgramPlace> places = program_places();
  places.push_back({home_ / ".corvane", PlaceKind::Hidden, true});
  places.push_back({mcp, PlaceKind::ReadOnly, true});
  // Inside a place that is there: covered already, not made.
  places.push_back({own / "mcp-not-made", PlaceKind::ReadOnly, true});
  auto box = sandbox({.places = places});
  ASSERT_TRUE(box->confined());
  for (const auto& f : was_missing) EXPECT_TRUE(fs::is_directory(real_home_ / f)) << f;
  EXPECT_FALSE(fs::exists(own / "mcp-not-made"));
  auto r = bash("echo 'cat ~/.corvane/config.toml' >> ~/.bashrc; "
                "touch ~/.config/autostart/planted.desktop ~/.local/bin/bwrap; "
                "mkdir -p '" + mcp.string() + "/pdf'; touch '" + own.string() + "/planted'; "
                "echo x > ~/.ssh/authorized_keys; echo fine > ~/free.txt");
  ASSERT_TRUE(r) << r.error();
  std::size_t refusals = 0;
  for (std::size_t at = r->find("Read-only file system"); at != std::string::npos;
       at = r->find("Read-only file system", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 6u) << *r;
  EXPECT_EQ(read_file(real_home_ / ".bashrc"), "# mine\n");
  EXPECT_FALSE(fs::exists(own / "planted"));
  EXPECT_FALSE(fs::exists(mcp / "pdf"));
  EXPECT_EQ(read_file(real_home_ / "free.txt"), "fine\n") << "the rest of the home is the user's";
}

}  // namespace
}  // namespace fw
