// Starting capability servers: failures, the tool list, the log lines,
// replacement, and what a failed start leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "mcp_bridge/internal.h"
#include "mcp_test_util.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using mcp_test::fake;
using testing::eventually;

// Starts the fake server as real child processes and checks the outcome from three sides: the
// registry's name lists and tool definitions, the pid file that ties an entry to a process, and
// the log records a sink collects. A sink has to be created before the start whose lines it should
// hold. Pid checks count zombies as existing, so a passing "gone" check means the child was
// reaped, not just killed. This helper wants the target, the info level and the whole text to
// match, so a longer line or one at another level does not count.
bool logged_exactly(const log::CaptureSink& sink, const std::string& text) {
  for (const auto& r : sink.records()) {
    if (r.target == log::kMcpBridge && r.level == spdlog::level::info && r.text == text)
      return true;
  }
  return false;
}

TEST(McpStart, CommandThatCannotStart) {
  McpRegistry reg;
  auto empty = mcp_start_server(reg, "x", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kMcpEmptyCommand);

  // Here the command is not empty but names no executable, so the error is a fixed prefix with the
  // server name, followed by the system's own text. Only a part of that text is matched.
  auto missing = mcp_start_server(reg, "x", {"/nonexistent/fw-no-such-server"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("启动 MCP server x 失败: ")) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  EXPECT_TRUE(mcp_server_names(reg).empty());
}

TEST(McpStart, FailedHandshakeLeavesNoProcessAndKeepsTheOldEntry) {
  // One way for a start to fail after the process has been spawned. A null or_prefix means that
  // only the exact error is accepted.
  struct Case {
    const char* mode;
    std::string error;
    Millis wait;                      // the registry's reply wait
    const char* or_prefix = nullptr;  // another acceptable error (its start)
  };
  const Case cases[] = {
      // Roomy enough for a sanitizer-built fake to reach main under load.
      {"silent", "MCP 调用 initialize 超时（10s）", 2500ms},
      {"init-error", R"(MCP 错误: {"code":-32602,"message":"unsupported protocol"})",
       kMcpRequestTimeout},
      // A server that exits before our first line is written refuses it.
      {"exit", std::string(kMcpChannelClosed), kMcpRequestTimeout, "写 stdin 失败: "},
      {"close-stdout", std::string(kMcpChannelClosed), kMcpRequestTimeout},
  };
  mcp_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A registry per case keeps the "x" of one mode out of the next, and carries the reply wait
    // for the start under test.
    McpRegistry reg(McpSettings{.request_timeout = c.wait});
    // The old entry starts with the default wait: only the failing start
    // gets the short one.
    const auto old_file = dir.file(std::string(c.mode) + ".old");
    auto old = spawn_stdio_server("x", fake({"--pid-file=" + old_file}));
    ASSERT_TRUE(old) << old.error();
    {
      // The old entry is put in by hand, bypassing mcp_start_server and so the registry's wait.
      // The block drops the lock before the failing start runs on the same registry.
      McpRegistryLock l(reg);
      insert_mcp_server(l, "x", std::make_shared<McpServerEntry>(std::move(*old)));
    }
    const int old_pid = mcp_test::read_pid(old_file);

    const auto pid_file = dir.file(std::string(c.mode) + ".pid");
    auto r = mcp_start_server(reg, "x",
                              fake({std::string("--mode=") + c.mode, "--pid-file=" + pid_file}));
    ASSERT_FALSE(r);
    // Mode "exit" is a race with two valid outcomes: a refused write passes by its prefix, a
    // closed channel by the exact text. The other modes have no prefix and are compared exactly.
    if (!(c.or_prefix && r.error().starts_with(c.or_prefix))) {
      EXPECT_EQ(r.error(), c.error);
    }
    const int pid = mcp_test::read_pid(pid_file);
    // An empty pid file reads as 0, and process_exists(0) is false, so without this check the next
    // one would pass with no process ever seen.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(mcp_test::process_exists(pid)) << "left running or unreaped";

    // The name alone could belong to either server. The old pid still existing and a call being
    // answered show that "x" is still the old, working entry.
    EXPECT_EQ(mcp_server_names(reg), std::vector<std::string>{"x"});
    EXPECT_TRUE(mcp_test::process_exists(old_pid));
    EXPECT_TRUE(mcp_call_tool(reg, "x_echo", "{}"));
  }
}

TEST(McpStart, ToolListAndLogLines) {
  // Eight entries, of which four survive: the empty name, the numeric name, the missing name and
  // the bare 7 are dropped. The second "a" stays, since duplicates are not merged.
  const std::string tools = R"([
      {"name":"a","description":"first","inputSchema":{"type":"object","required":["p"]}},
      {"name":""},{"name":5},{"description":"no name"},7,
      {"name":"b","description":3},
      {"name":"c","inputSchema":null},
      {"name":"a"}])";
  log::CaptureSink sink;
  McpRegistry reg;
  ASSERT_TRUE(mcp_start_server(reg, "s", fake({"--tools=" + tools})));

  std::vector<ToolDefinition> defs;
  mcp_tools_to_definitions(reg, defs);
  // Must stop the test on a mismatch: the loop below indexes want by defs.size(), and a fifth
  // definition would read past its end.
  ASSERT_EQ(defs.size(), 4u);
  struct Want {
    const char* name;
    const char* description;
    json parameters;
  };
  // A description that is not a string becomes "", and a missing schema becomes {}. An explicit
  // null schema, as in "c", is passed on as null.
  const Want want[] = {
      {"s_a", "first", json::parse(R"({"type":"object","required":["p"]})")},
      {"s_b", "", json::object()},
      {"s_c", "", nullptr},
      {"s_a", "", json::object()},
  };
  for (std::size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].type, "function");
    EXPECT_EQ(defs[i].function.name, want[i].name) << i;
    EXPECT_EQ(defs[i].function.description, want[i].description) << i;
    EXPECT_EQ(defs[i].function.parameters, want[i].parameters) << i;
  }
  EXPECT_TRUE(logged_exactly(sink, R"([mcp] s initialized: {"name":"fake-mcp","version":"1.0"})"));
  // The count covers usable tools only, duplicates included, and the names appear without the "s_"
  // prefix.
  EXPECT_TRUE(logged_exactly(sink, "[mcp] s 提供 4 个工具: a, b, c, a"));
}

TEST(McpStart, ListsWithoutUsableToolsRegisterEmpty) {
  // No list, a string, and an object in place of an array. The last one holds a well-formed tool,
  // which still must not be picked up.
  const char* results[] = {R"({})", R"({"tools":"nope"})", R"({"tools":{"name":"a"}})"};
  for (const char* result : results) {
    SCOPED_TRACE(result);
    log::CaptureSink sink;
    McpRegistry reg;
    ASSERT_TRUE(mcp_start_server(
        reg, "e", fake({std::string("--tools-result=") + result, "--no-server-info"})));
    std::vector<ToolDefinition> defs;
    mcp_tools_to_definitions(reg, defs);
    EXPECT_TRUE(defs.empty());
    EXPECT_EQ(mcp_server_names(reg), std::vector<std::string>{"e"});
    // With no server info the line ends right after the colon and blank.
    EXPECT_TRUE(logged_exactly(sink, "[mcp] e initialized: "));
    EXPECT_TRUE(logged_exactly(sink, "[mcp] e 提供 0 个工具: "));
  }
}

TEST(McpStart, ReplacementKillsTheOldProcess) {
  mcp_test::TempDir dir;
  McpRegistry reg;
  ASSERT_TRUE(mcp_start_server(
      reg, "r", fake({"--pid-file=" + dir.file("1"), R"(--tools=[{"name":"old"}])"})));
  const int first = mcp_test::read_pid(dir.file("1"));
  // Sharing ownership keeps the first entry's record alive after the registry has let go of it.
  std::shared_ptr<McpServerEntry> held;
  {
    McpRegistryLock l(reg);
    held = l.servers().at("r");
  }
  ASSERT_TRUE(mcp_start_server(
      reg, "r", fake({"--pid-file=" + dir.file("2"), R"(--tools=[{"name":"new"}])"})));
  const int second = mcp_test::read_pid(dir.file("2"));
  // Checked without polling: the old process must be gone by the time the second start returns.
  EXPECT_FALSE(mcp_test::process_exists(first));
  EXPECT_TRUE(mcp_test::process_exists(second));
  EXPECT_EQ(mcp_server_names(reg), std::vector<std::string>{"r"});
  std::vector<ToolDefinition> defs;
  mcp_tools_to_definitions(reg, defs);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].function.name, "r_new");

  // A holder of the replaced entry keeps a record whose process is gone.
  McpRegistryLock l(reg);
  // The entry is no longer in the registry but is still reached through its lock. A request on it
  // has to come back as an error although there is no child.
  l.with_server(*held, [](McpServer& s) {
    EXPECT_EQ(s.io().child, nullptr);
    auto r = mcp_request(s, "tools/call", {{"arguments", {}}, {"name", "echo"}});
    EXPECT_FALSE(r);
  });
}

TEST(McpStart, StderrGoesToTheDebugLog) {
  log::CaptureSink sink;
  McpRegistry reg;
  ASSERT_TRUE(mcp_start_server(reg, "noisy", fake({"--stderr-flood=100"})));
  const std::string want = "[mcp] noisy stderr: " + std::string(99, 'x');
  // Stderr is drained apart from the handshake, so the line may arrive after the start has
  // returned; hence the polling. The verdict comes from asking once more afterwards, not from the
  // poll's result.
  auto seen = [&] {
    for (const auto& r : sink.records()) {
      if (r.target == log::kMcpBridge && r.level == spdlog::level::debug && r.text == want) {
        return true;
      }
    }
    return false;
  };
  (void)eventually(seen, 3s, 10ms);
  EXPECT_TRUE(seen());
}

TEST(McpStart, StderrWithoutLineFeedsIsLoggedInBoundedPieces) {
  // 300 kB on stderr with no line feed, from a server that stays up: the
  // drain must log pieces as they come, not keep collecting.
  log::CaptureSink sink;
  McpRegistry reg;
  ASSERT_TRUE(
      mcp_start_server(reg, "raw", fake({"--stderr-flood=300000", "--stderr-unterminated"})));
  const std::string prefix = "[mcp] raw stderr: ";
  // Sizes of the logged pieces without the prefix, also checking that nothing but x's got in.
  auto pieces = [&] {
    std::vector<std::size_t> sizes;
    for (const auto& r : sink.records()) {
      if (r.target == log::kMcpBridge && r.level == spdlog::level::debug &&
          r.text.starts_with(prefix)) {
        EXPECT_EQ(r.text.find_first_not_of('x', prefix.size()), std::string::npos);
        sizes.push_back(r.text.size() - prefix.size());
      }
    }
    return sizes;
  };
  (void)eventually([&] { return pieces().size() >= 4; }, 3s, 10ms);
  const auto sizes = pieces();
  ASSERT_GE(sizes.size(), 4u);  // 300 kB in pieces of at most 64 KiB
  // 300000 bytes hold four full pieces of 65536 (262144 in all). The remaining 37856 have neither
  // filled a piece nor met a line feed, so no shorter record may show up while the server runs.
  for (auto n : sizes) EXPECT_EQ(n, 64u * 1024u);
  EXPECT_EQ(mcp_live_server_names(reg), std::vector<std::string>{"raw"});
}

TEST(McpStart, ChildGetsTheProgramsEnvironmentWithCredentials) {
  // Capability servers are our own executables and call the platform with
  // these; only other children (the bash tool's, llama-server) lose them.
  testing::ScopedEnv key("CORVANE_KEY", "sk-test-secret");
  testing::ScopedEnv token("HV_USER_TOKEN", "user-token");
  testing::ScopedEnv plain("FW_MCP_TEST_PLAIN", "kept");
  McpRegistry reg;
  // The variables are set before this line because a child receives its environment when it is
  // spawned.
  ASSERT_TRUE(mcp_start_server(reg, "v", fake()));
  struct Case {
    const char* var;
    const char* value;
  };
  for (auto c : {Case{"CORVANE_KEY", "sk-test-secret"}, Case{"HV_USER_TOKEN", "user-token"},
                 Case{"FW_MCP_TEST_PLAIN", "kept"}}) {
    auto r = mcp_call_tool(reg, "v_env", json({{"name", c.var}}).dump());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.value) << c.var;
  }
}

TEST(McpRegistryViews, NamesAndLiveness) {
  McpRegistry reg;
  EXPECT_TRUE(mcp_server_names(reg).empty());
  EXPECT_TRUE(mcp_live_server_names(reg).empty());
  ASSERT_TRUE(mcp_start_server(reg, "pdf", fake()));
  ASSERT_TRUE(mcp_start_server(reg, "docs", fake()));
  auto names = mcp_server_names(reg);
  // Sorted first, so the test does not depend on the order in which the registry lists names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "pdf"}));

  // The tool closes the server's stdout instead of replying. The waiting call fails, and only
  // "docs" leaves the live list.
  auto dead = mcp_call_tool(reg, "docs_close_stdout", "{}");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), kMcpChannelClosed);
  EXPECT_EQ(mcp_live_server_names(reg), std::vector<std::string>{"pdf"});
  EXPECT_EQ(mcp_server_names(reg).size(), 2u);  // a dead server stays registered

  // Starting it anew brings it back to life.
  ASSERT_TRUE(mcp_start_server(reg, "docs", fake()));
  names = mcp_live_server_names(reg);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "pdf"}));
}

TEST(McpRegistryViews, AServerStoppedForAnOverlongLineCanBeStartedAgain) {
  mcp_test::TempDir dir;
  // 64 * 1024 is 65536 bytes, shown as "64 KiB" in the error below. The flood of 4194304 bytes is
  // 64 times that.
  McpRegistry reg(McpSettings{.max_line_bytes = 64 * 1024});
  ASSERT_TRUE(mcp_start_server(reg, "flood", fake({"--pid-file=" + dir.file("1")})));
  const int first = mcp_test::read_pid(dir.file("1"));
  // 4 MiB without a line feed; the server stays up.
  auto r = mcp_call_tool(reg, "flood_unterminated", R"({"bytes":4194304})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP server flood 的一行输出超过上限（64 KiB），已停止该服务");
  EXPECT_TRUE(mcp_live_server_names(reg).empty());

  ASSERT_TRUE(mcp_start_server(reg, "flood", fake({"--pid-file=" + dir.file("2")})));
  EXPECT_FALSE(mcp_test::process_exists(first));
  EXPECT_EQ(mcp_live_server_names(reg), std::vector<std::string>{"flood"});
  // A reply with empty content is a success with empty text, which also shows that the new process
  // answers calls.
  auto again = mcp_call_tool(reg, "flood_empty_content", "{}");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "");
}

TEST(McpRegistryViews, DefinitionsFromTools) {
  // Plain tool records, with no registry or process involved. Both share a name, and both must
  // come out.
  const McpTool tools[] = {
      {"pdf", "read_page", "Reads a page", json::parse(R"({"type":"object"})")},
      {"pdf", "read_page", "again", nullptr},
  };
  std::vector<ToolDefinition> out(1);  // appends after what is there
  mcp_tools_to_definitions(tools, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(tool_definition_to_json(out[1]),
            json::parse(R"({"function":{"description":"Reads a page","name":"pdf_read_page",)"
                        R"("parameters":{"type":"object"}},"type":"function"})"));
  EXPECT_EQ(out[2].function.name, "pdf_read_page");
  // A null schema stays null here too, rather than turning into {}.
  EXPECT_TRUE(out[2].function.parameters.is_null());
}

}  // namespace
}  // namespace fw
