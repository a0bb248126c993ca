// One whole desktop run against the fakes: a builtin tool call, a capability
// server switched on and called, a delegation to an employee, and a final
// answer; then the store is read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent_loop/run_entry.h"
#include "mcp_bridge/mcp_bridge.h"
#include "prompt/employee.h"
#include "testing/scoped_env.h"
#include "tools/definitions.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using turn_testing::FakeReply;
using turn_testing::TurnFixture;

class TurnIntegrationTest : public TurnFixture {};

TEST_F(TurnIntegrationTest, WholeRunWithBuiltinToolCapabilityServerAndDelegation) {
  const auto mcp = dir_ / "mcp";
  std::filesystem::create_directories(mcp);
  std::filesystem::create_symlink(std::string(FW_TESTING_BIN_DIR) + "/fake_mcp_server",
                                  mcp / "pdf");
  const fw::testing::ScopedEnv folder("FENWRIGHT_MCP_DIR", mcp.string());
  std::ofstream(dir_ / "work" / "note.txt") << "会议定在周三";
  request_.work_dir = (dir_ / "work").string();
  request_.input = "读一下 note.txt，再打开 PDF 能力，然后让客服写个回复";
  tools_ = builtin_tool_definitions();
  // The endpoint comes with the request (a custom provider); the runtime's
  // own would refuse, so every request below proves it followed the request.
  request_.base_url = server_->base_url();
  runtime_->llm.base_url = "http://127.0.0.1:9";
  const std::string title(*role_title("customer-service"));

  server_->enqueue(call("c1", "read", R"({"path":"note.txt"})"));
  server_->enqueue(call("c2", "enable_capability", R"({"capability":"pdf","reason":"读 PDF"})"));
  server_->enqueue(call("c3", "pdf_echo", R"({"x":1})"));
  server_->enqueue(
      call("c4", "task", R"({"description":"写一段回复","subagent_type":"customer-service"})"));
  FakeReply employee;
  employee.text("您好，会议在周三。").finish("stop").usage(100, 40, 0).done();
  server_->enqueue(std::move(employee));  // the employee's own turn
  server_->enqueue(answer("都办好了。"));

  auto r = run_agent_turn(AgentRun{.runtime = runtime_,
                                   .request = request_,
                                   .sink = sink_,
                                   .tools = tools_,
                                   .executor = executor_});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(server_->request_count(), 6u);

  // Events: four calls and results, the capability switched on, one end.
  EXPECT_EQ(sink_->of<AgentEvent::ToolCall>().size(), 4u);
  EXPECT_EQ(sink_->of<AgentEvent::ToolResult>().size(), 4u);
  const auto enabled = sink_->of<AgentEvent::CapabilityEnabled>();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].capability, "pdf");
  EXPECT_EQ(sink_->types().back(), "TurnComplete");
  // The employee's turn streams into the same sink: two TurnStarted.
  EXPECT_EQ(sink_->of<AgentEvent::TurnStarted>().size(), 2u);

  // The server's tools reach the model from the step after enabling.
  auto tool_names = [&](std::size_t n) {
    std::vector<std::string> names;
    const json body = request_body(n);
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    return names;
  };
  EXPECT_THAT(tool_names(1), ::testing::Not(Contains("pdf_echo")));
  EXPECT_THAT(tool_names(2), Contains("pdf_echo"));
  // The employee: its own prompt, no enable_capability, the parent's endpoint and key.
  const json child = request_body(4);
  EXPECT_THAT(child["messages"][0]["content"].get<std::string>(), HasSubstr(title));
  EXPECT_THAT(tool_names(4), ::testing::Not(Contains("enable_capability")));
  EXPECT_THAT(tool_names(4), Contains("read"));
  EXPECT_EQ(server_->requests()[4].authorization, "Bearer sk-test");

  // Parent messages: the user's, four tool steps, the answer.
  const auto stored = messages();
  std::vector<std::string> roles;
  for (const auto& m : stored) roles.push_back(m.role);
  EXPECT_THAT(roles, ElementsAre("user", "assistant", "tool", "assistant", "tool", "assistant",
                                 "tool", "assistant", "tool", "assistant"));
  EXPECT_THAT(stored[2].content.value_or(""), HasSubstr("会议定在周三"));
  EXPECT_THAT(stored[4].content.value_or(""), HasSubstr("✅ 已开启"));
  EXPECT_THAT(stored[6].content.value_or(""), HasSubstr(R"("x":1)"));
  EXPECT_EQ(stored[8].content, "【" + title + "】的回复：\n您好，会议在周三。");
  EXPECT_EQ(stored[9].content, "都办好了。");

  // The child session, its messages and the roll-up into the parent's turn.
  const auto children = query<std::string>(
      "SELECT id FROM session WHERE parent_id = 'sess-1' AND agent_id = 'customer-service'",
      [](sqlite3_stmt* st) { return *turn_testing::column_text(st, 0); });
  ASSERT_EQ(children.size(), 1u);
  const auto child_msgs = messages(children[0]);
  ASSERT_EQ(child_msgs.size(), 2u);
  EXPECT_EQ(child_msgs[0].content, "写一段回复");
  EXPECT_EQ(child_msgs[1].content, "您好，会议在周三。");
  const auto parent_turn = stored_events().front().turn_id;
  const auto rollup = query<std::pair<std::int64_t, std::int64_t>>(
      "SELECT input_tokens, output_tokens FROM model_usage WHERE id = '" + parent_turn + "#sub#" +
          title + "#" + children[0] + "'",
      [](sqlite3_stmt* st) {
        return std::pair{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
      });
  ASSERT_EQ(rollup.size(), 1u);
  EXPECT_EQ(rollup[0], (std::pair<std::int64_t, std::int64_t>{100, 40}));

  // Usage rows: the parent's turn with its four calls, the child's own turn.
  const auto usage = turn_usage(parent_turn);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, "completed");
  EXPECT_EQ(usage->tool_calls, 4);
  EXPECT_EQ(usage->tool_errors, 0);
  EXPECT_EQ(usage->model_requests, 5);
  const auto tool_rows =
      query<std::string>("SELECT tool_name FROM tool_usage WHERE turn_id = '" + parent_turn +
                             "' ORDER BY started_at, rowid",
                         [](sqlite3_stmt* st) { return *turn_testing::column_text(st, 0); });
  EXPECT_THAT(tool_rows, ElementsAre("read", "enable_capability", "pdf_echo", "task"));

  // Events of the parent session and one transcript line per event.
  const auto events = stored_events();
  EXPECT_EQ(events.front().type, "turn_started");
  EXPECT_EQ(events.back().type, "turn_complete");
  std::ifstream transcript(store_->transcripts_dir() / "sess-1.jsonl");
  std::size_t lines = 0;
  std::string last;
  for (std::string line; std::getline(transcript, line);) {
    ++lines;
    last = line;
  }
  EXPECT_EQ(lines, events.size());
  EXPECT_THAT(last, HasSubstr("turn_complete"));

  // The capability server stays registered for later turns.
  EXPECT_THAT(mcp_server_names(*runtime_->mcp_registry), ElementsAre("pdf"));
}

}  // namespace
}  // namespace fw
