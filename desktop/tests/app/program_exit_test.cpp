// The real program's end under Xvfb. The built-in question runs a turn that
// starts a capability server (one that does not end with its input) and then
// a shell command of five minutes with a background child; while it runs, the
// window is closed the way a window manager closes it, or the program gets
// SIGTERM. Either way the program ends, nothing it started is left running,
// and the turn's usage rows are finished as a stop finishes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "e2e_support.h"
#include "testing/fake_hosted_service.h"
#include "testing/fake_model_server.h"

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

// The pids written to `file`, once its line is complete.
std::vector<int> pids_in(const fs::path& file) {
  const std::string text = slurp(file);
  if (!text.ends_with('\n')) return {};
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The status column of a usage table, read beside the program.
std::vector<std::string> statuses(const fs::path& db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT status FROM " + table + " ORDER BY started_at, rowid";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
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

TEST_F(ProgramExit, NothingItStartedOutlivesAWindowCloseOrSigterm) {
  struct Case {
    std::string how;
    int code;  // the program's exit status
  };
  const Case cases[] = {{"close", 0}, {"SIGTERM", fw::kSignalExitBase + SIGTERM}};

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

  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const fs::path server_pid = root_ / (c.how + "-server.pid");
    const fs::path shell_pids = root_ / (c.how + "-shell.pids");
    hosted.queue_reply(HostedRoute::Chat,
                       tool_call("enable_capability", {{"capability", "pdf"}, {"reason", "合并"}}));
    // The shell and its background sleep, in the shell's group.
    hosted.queue_reply(HostedRoute::Chat,
                       tool_call("bash", {{"command", "sleep 300 & echo $$ $! > '" +
                                                          shell_pids.string() + "'; wait"}}));

    fw::testing::Xvfb x;
    const auto asked_before = chat_requests(hosted);
    auto program = start_on_display(
        x,
        {{"CORVANE_AUTOTEST", ""},
         {"FENWRIGHT_MCP_DIR", mcp.string()},
         {"FAKE_MCP_ARGS", "--name=pdf --linger=300000 --pid-file=" + server_pid.string()}},
        fw::Stdio::Inherit);
    ASSERT_TRUE(program);
    ASSERT_TRUE(eventually([&] { return chat_requests(hosted) > asked_before; }))
        << "the built-in question was never asked";
    std::vector<int> started;
    ASSERT_TRUE(eventually([&] {
      started = pids_in(shell_pids);
      return started.size() == 2 && !slurp(server_pid).empty();
    })) << "the turn did not get to its shell command";
    started.push_back(std::stoi(slurp(server_pid)));
    for (int pid : started) ASSERT_FALSE(ended(pid));
    ASSERT_EQ(statuses(db, "turn_usage").back(), "running");

    const auto asked = std::chrono::steady_clock::now();
    if (c.how == "close") {
      std::string out;
      ASSERT_EQ(run_helper("x_close_window", {"Corvane"}, x.display(), &out), 0) << out;
    } else {
      ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    }
    auto code = program->wait(fw::deadline_in(kLimit), fw::CancelToken::none());
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, c.code);
    std::printf("%s: the program ended %lld ms after it was asked to\n", c.how.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    for (int pid : started) {
      EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << "process " << pid << " runs on";
      if (!ended(pid)) ::kill(pid, SIGKILL);  // a failed run leaves nothing behind either
    }
    // The turn ended as a stop ends it; no call of it was left open.
    EXPECT_EQ(statuses(db, "turn_usage").back(), "cancelled");
    for (const auto& s : statuses(db, "tool_usage")) EXPECT_NE(s, "running");
  }
}

}  // namespace
}  // namespace corvane::app
