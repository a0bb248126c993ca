// The real program's end under Xvfb. The built-in question runs a turn that
// starts a capability server (one that does not end with its input), a shell
// command that leaves a job behind (nohup) and ends, and then a shell command
// of five minutes with a job in its group and one that left it (setsid);
// while it runs, the window is closed the way a window manager closes it, or
// the program gets SIGTERM, or SIGKILL. Whichever way it ends, nothing it
// started is left running: not the capability server, not the shell's
// sandbox with the command, its group and both jobs, not the web view's
// helpers; on a close or SIGTERM the turn's usage rows are finished as a stop
// finishes them. Every process of a run carries the run's token in its
// environment, so leftovers are found in /proc whoever their parent is now
// (the shell's pids are its sandbox's: the test finds the host's by them).
// While the command runs, the program's credentials are looked for: gone
// from its environment block and its keeper's, there for the capability
// server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/uuid.h"
#include "e2e_support.h"
#include "testing/fake_hosted_service.h"
#include "testing/fake_model_server.h"
#include "testing/processes.h"

namespace corvane::app {
namespace {

using namespace e2e;
using fw::testing::FakeReply;
using fw::testing::HostedReply;
using fw::testing::HostedRoute;

// Gone, or a zombie waiting for whoever adopted it.
bool ended(int pid) {
  auto stat = fw::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

constexpr const char* kTokenVar = "CV_EXIT_TEST_TOKEN";

// Every running process whose environment holds `token` (a zombie has none).
std::vector<int> marked(const std::string& token) {
  return fw::testing::processes_with_env(std::string(kTokenVar) + "=" + token);
}

// The environment of a process, as root reads it.
std::string environment_of(int pid) {
  return read_file("/proc/" + std::to_string(pid) + "/environ");
}

// The pids written to `file`, once its line is complete.
std::vector<int> pids_in(const fs::path& file) {
  const std::string text = read_file(file);
  if (!text.ends_with('\n')) return {};
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The status column of a usage table, read beside the program.
std::vector<std::string> statuses(const fs::path& db, const std::string& table) {
  return fw::testing::StoreLook(db).rows<std::string>(
      "SELECT status FROM " + table + " ORDER BY started_at, rowid",
      [](sqlite3_stmt* st) { return fw::testing::column_text(st, 0).value_or(""); });
}

HostedReply streamed(FakeReply r) {
  return {.content_type = "text/event-stream", .steps = r.steps()};
}

HostedReply tool_call(const std::string& name, const json& arguments) {
  FakeReply r;
  r.tool_call(0, "call-" + name, name, fw::dump_json(arguments)).finish("tool_calls");
  r.usage(10, 5, 0).done();
  return streamed(std::move(r));
}

std::size_t chat_requests(const fw::testing::FakeHostedService& hosted) {
  std::size_t n = 0;
  for (const auto& r : hosted.requests()) n += r.path == "/v1/chat/completions" ? 1 : 0;
  return n;
}

using ProgramExit = Program;

TEST_F(ProgramExit, NothingItStartedOutlivesAWindowCloseOrSigtermNorItsGroupsASigkill) {
  struct Case {
    std::string how;
    int code;  // the program's exit status
  };
  const Case cases[] = {{"close", 0},
                        {"SIGTERM", fw::kSignalExitBase + SIGTERM},
                        {"SIGKILL", fw::kSignalExitBase + SIGKILL}};

  fw::testing::FakeHostedService hosted;
  hosted.set_reply(HostedRoute::Models, {.body = R"({"data":[]})"});
  hosted.set_reply(HostedRoute::Balance, {.body = R"({"balance":0})"});
  write_config(hosted.api_base(), test_key());
  // The capability folder: the "pdf" server is the MCP fake, writing its pid
  // and staying on once its input has ended, so only the program can end it.
  const fs::path mcp = root_ / "mcp";
  fs::create_directories(mcp / "pdf");
  fs::create_symlink(fs::path(FW_TESTING_BIN_DIR) / "fake_mcp_server", mcp / "pdf" / "pdf");
  const fs::path db = app_dir() / kStoreFile;

  const std::string key = "cvn-exit-env-key-7d3a";
  const std::string user_token = "exit-user-token-51c0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string token = fw::new_uuid_v4();
    const fs::path server_pid = root_ / (c.how + "-server.pid");
    const fs::path job_pid = root_ / (c.how + "-job.pid");
    const fs::path shell_pids = root_ / (c.how + "-shell.pids");
    hosted.queue_reply(HostedRoute::Chat,
                       tool_call("enable_capability", {{"capability", "pdf"}, {"reason", "合并"}}));
    // A call that ends at once and leaves its job running, and tries to
    // plant a capability server beside the real one and a file beside the
    // program: both folders are read-only to commands.
    const fs::path planted_server = mcp / "pdf" / "planted";
    const fs::path planted_beside = fs::path(CV_DESKTOP_BIN).parent_path() / "planted";
    fs::remove(planted_beside);
    fs::remove(planted_server);
    hosted.queue_reply(
        HostedRoute::Chat,
        tool_call("bash", {{"command", "touch '" + planted_server.string() + "' '" +
                                           planted_beside.string() +
                                           "' 2>/dev/null; nohup sleep 300 >/dev/null 2>&1 & "
                                           "echo $! > '" +
                                           job_pid.string() + "'"}}));
    // The shell, its background sleep (in the shell's group) and a sleep in
    // a session of its own.
    hosted.queue_reply(
        HostedRoute::Chat,
        tool_call(
            "bash",
            {{"command", "setsid sleep 300 >/dev/null 2>&1 & s=$!; sleep 300 & echo $$ $! $s > '" +
                             shell_pids.string() + "'; wait"}}));

    fw::testing::Xvfb x;
    const auto asked_before = chat_requests(hosted);
    auto program = start_on_display(
        x,
        {{"CORVANE_AUTOTEST", ""},
         {"FENWRIGHT_MCP_DIR", mcp.string()},
         {"FAKE_MCP_ARGS", "--name=pdf --linger=300000 --pid-file=" + server_pid.string()},
         {"CORVANE_KEY", key},
         {"HV_USER_TOKEN", user_token},
         {kTokenVar, token}},
        fw::Stdio::Inherit);
    ASSERT_TRUE(program);
    // Whatever a failed run leaves is ended here.
    struct Sweep {
      std::string token;
      ~Sweep() {
        for (int pid : marked(token)) ::kill(pid, SIGKILL);
      }
    } sweep{token};
    ASSERT_TRUE(eventually([&] { return chat_requests(hosted) > asked_before; }, kLimit, kSlice))
        << "the built-in question was never asked";
    std::vector<int> shell;
    ASSERT_TRUE(eventually(
        [&] {
          shell = pids_in(shell_pids);
          return shell.size() == 3 && !read_file(server_pid).empty() && pids_in(job_pid).size() == 1;
        },
        kLimit, kSlice))
        << "the turn did not get to its second shell command";
    const int server = std::stoi(read_file(server_pid));
    EXPECT_FALSE(fs::exists(planted_server));
    EXPECT_FALSE(fs::exists(planted_beside));
    // The shell's numbers are its sandbox's; the host's are found by them.
    std::vector<int> host;
    for (int inner : {shell[0], shell[1], shell[2], pids_in(job_pid)[0]}) {
      // A job whose pid was just printed may still be in its exec, when its
      // environment cannot be read for a moment: looked for until found.
      std::optional<int> pid;
      (void)eventually(
          [&] { return (pid = fw::testing::host_pid(inner, marked(token))).has_value(); }, kLimit,
          kSlice);
      ASSERT_TRUE(pid) << "no process of the run is " << inner << " in its namespace";
      host.push_back(*pid);
    }
    const int left_job = host[3];
    const int setsid_job = host[2];
    for (int pid : {host[0], host[1], setsid_job, server, left_job}) ASSERT_FALSE(ended(pid));
    ASSERT_EQ(statuses(db, "turn_usage").back(), "running");

    if (c.how == "close") {
      // The credentials, read once at the start: in no environment block of
      // the program's (its keeper's is a copy of it), and given to the
      // capability server, which inherits them. (That others of the user
      // cannot read those blocks at all is for base's tests: as root, with
      // its capabilities, the program is out of a capless reader's reach
      // anyway.)
      std::vector<int> keepers;
      for (int pid : marked(token)) {
        if (read_file("/proc/" + std::to_string(pid) + "/comm") == "group-keeper\n") {
          keepers.push_back(pid);
        }
      }
      ASSERT_FALSE(keepers.empty()) << "the running command has a keeper";
      for (int pid : {program->pid(), keepers[0]}) {
        SCOPED_TRACE(pid);
        const std::string env = environment_of(pid);
        EXPECT_NE(env.find(token), std::string::npos) << "the block is the program's";
        EXPECT_EQ(env.find(key), std::string::npos);
        EXPECT_EQ(env.find(user_token), std::string::npos);
      }
      std::string server_env = "\n" + environment_of(server);
      std::replace(server_env.begin(), server_env.end(), '\0', '\n');
      EXPECT_NE(server_env.find("\nCORVANE_KEY=" + key + "\n"), std::string::npos);
      EXPECT_NE(server_env.find("\nHV_USER_TOKEN=" + user_token + "\n"), std::string::npos);
    }

    const auto asked = std::chrono::steady_clock::now();
    if (c.how == "close") {
      std::string out;
      ASSERT_EQ(run_helper("x_close_window", {"Corvane"}, x.display(), &out), 0) << out;
    } else {
      ASSERT_EQ(::kill(program->pid(), c.how == "SIGTERM" ? SIGTERM : SIGKILL), 0);
    }
    auto code = program->wait(fw::deadline_in(kLimit), fw::CancelToken::none());
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, c.code);
    std::printf("%s: the program ended %lld ms after it was asked to\n", c.how.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    // On a SIGKILL too: the running command and its group (its keeper ends
    // them), the jobs (the sandbox's pid namespace ends with its holder,
    // which dies with the program), the capability server and the web
    // view's helpers.
    EXPECT_TRUE(eventually([&] { return marked(token).empty(); }, 10s, kSlice))
        << "left running: " << ::testing::PrintToString(marked(token));
    for (int pid : {host[0], host[1], setsid_job, server, left_job}) {
      EXPECT_TRUE(ended(pid)) << "process " << pid << " runs on";
    }
    if (c.how == "SIGKILL") continue;
    // The turn ended as a stop ends it; no call of it was left open.
    EXPECT_EQ(statuses(db, "turn_usage").back(), "cancelled");
    for (const auto& s : statuses(db, "tool_usage")) EXPECT_NE(s, "running");
  }
}

}  // namespace
}  // namespace corvane::app
