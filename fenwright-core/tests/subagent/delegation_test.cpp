// Delegation to an employee: whole sub-agent turns against the fake model
// server, in child sessions of a real store.
#include "subagent/subagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../agent_loop/turn_fixture.h"
#include "agent_loop/tool_call.h"
#include "base/log.h"
#include "mcp_bridge/mcp_bridge.h"
#include "prompt/employee.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "tools/definitions.h"

namespace fw {
namespace {

using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using turn_testing::FakeReply;
using turn_testing::TurnFixture;

// One row of the session table. The optional members keep an SQL NULL apart from an empty string,
// while id and status are read as columns that must hold a value.
struct ChildSession {
  std::string id;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> work_dir;
  std::string status;
};

class DelegationTest : public TurnFixture {
 protected:
  // The base fixture goes first, because request_, dir_, server_ and runtime_ are used right after
  // it. The request gets a working folder of its own, so a child that inherits it can be
  // recognised by its stored work_dir.
  void SetUp() override {
    TurnFixture::SetUp();
    request_.work_dir = (dir_ / "work").string();
    // The runtime's own endpoint refuses: only the parent request's reaches
    // the model, so a child that does not copy it fails.
    request_.base_url = server_->base_url();
    runtime_->llm.base_url = "http://127.0.0.1:1";
    tools_ = tool_definitions();
  }

  // Runs one task call through execute_tool_calls, the path that a model's tool call takes, and
  // returns the text the parent's model would read. The turn is built on cancel_, so cancelling
  // that token from another thread reaches a delegation already in progress.
  std::string delegate(const std::string& arguments) {
    return execute_tool_calls(turn_of(cancel_),
                              ToolCall{"call-task", "function", {"task", arguments}});
  }
  static std::string task_args(const std::string& role,
                               const std::string& description = "整理订单") {
    return json({{"description", description}, {"subagent_type", role}}).dump();
  }

  // Lists the sessions other than the parent's. rowid breaks ties between children created at the
  // same timestamp, so back() is the newest child and the tests can rely on creation order.
  std::vector<ChildSession> children() {
    return query<ChildSession>(
        "SELECT id, parent_id, agent_id, work_dir, status FROM session WHERE id <> 'sess-1' "
        "ORDER BY created_at, rowid",
        [](sqlite3_stmt* st) {
          return ChildSession{*turn_testing::column_text(st, 0), turn_testing::column_text(st, 1),
                              turn_testing::column_text(st, 2), turn_testing::column_text(st, 3),
                              *turn_testing::column_text(st, 4)};
        });
  }
  // Roll-up rows written into the parent's turn.
  std::vector<std::string> rollup_ids() {
    // The attempt index of -1 tells a roll-up row from the parent turn's other usage rows, which
    // this query must leave out.
    return query<std::string>(
        "SELECT id FROM model_usage WHERE turn_id = 'turn-1' AND attempt_index = -1 ORDER BY rowid",
        [](sqlite3_stmt* st) { return *turn_testing::column_text(st, 0); });
  }
  // Gives nullopt when the child has no usage row, so a turn that was never recorded differs from
  // one with an unexpected status. With several rows the first one counts.
  std::optional<std::string> child_turn_status(const std::string& child) {
    auto rows =
        query<std::string>("SELECT status FROM turn_usage WHERE session_id = '" + child + "'",
                           [](sqlite3_stmt* st) { return *turn_testing::column_text(st, 0); });
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  CancelToken cancel_;
};

// Runs the same delegation for a known and an unknown role. The unknown one still succeeds: its
// title falls back to 专业员工, while the session keeps the slug that was asked for.
TEST_F(DelegationTest, EmployeeRunsInAChildSessionAndReplies) {
  struct Case {
    std::string role;
    std::string title;
  };
  const std::vector<Case> cases = {{"customer-service", "电商客服"}, {"no-such-role", "专业员工"}};
  for (const auto& c : cases) {
    log::CaptureSink logs;
    // A new sink per case keeps the event counts below to this delegation; with a shared one the
    // second case would see two TurnStarted events.
    sink_ = std::make_shared<turn_testing::RecordingSink>();
    // The server numbers its requests across both cases, so the index of this child's request is
    // noted before the delegation starts.
    const std::size_t first_request = server_->request_count();
    server_->enqueue(answer("员工的答复"));
    EXPECT_EQ(delegate(task_args(c.role)), "【" + c.title + "】的回复：\n员工的答复") << c.role;

    const auto child = children().back();
    EXPECT_EQ(child.parent_id.value_or(""), "sess-1");
    EXPECT_EQ(child.agent_id.value_or(""), c.role);
    EXPECT_EQ(child.work_dir, request_.work_dir);
    EXPECT_EQ(child.status, "active");
    EXPECT_TRUE(logs.contains(log::kSubagent, "[subagent] 委派子 agent: slug=" + c.role +
                                                  " name=" + c.title + " parent=sess-1"));

    // The child's whole turn reaches the parent's sink, under its own session.
    const auto started = sink_->of<AgentEvent::TurnStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].session_id, child.id);
    EXPECT_EQ(started[0].input, "整理订单");
    // The child must not reuse the parent's turn id, or its usage rows would mix with those that
    // rollup_ids() selects by turn-1.
    EXPECT_NE(started[0].turn_id, "turn-1");
    EXPECT_EQ(sink_->of<AgentEvent::TurnComplete>().size(), 1u);

    // The child's request: the employee prompt, the parent's key and model,
    // the parent's builtin tools without enable_capability.
    const json body = request_body(first_request);
    EXPECT_EQ(body["model"], "deepseek-v4-pro");
    // The system message may hold more than the employee prompt, so containment is checked instead
    // of equality.
    EXPECT_THAT(body["messages"][0]["content"].get<std::string>(),
                HasSubstr(build_employee_prompt(c.role, c.title)));
    EXPECT_EQ(server_->requests()[first_request].authorization, "Bearer sk-test");
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    EXPECT_THAT(names, Not(::testing::Contains("enable_capability")));
    EXPECT_THAT(names, ::testing::Contains("read"));
  }
  // Two delegations: two child sessions, two roll-up rows in the parent's turn.
  ASSERT_EQ(children().size(), 2u);
  const auto rolled = rollup_ids();
  ASSERT_EQ(rolled.size(), 2u);
  // A roll-up id starts with the parent turn, then "#sub#", the title and the child session id.
  // The title is used here, not the slug, so two roles that share the fallback title differ by
  // their session id.
  EXPECT_THAT(rolled[0], HasSubstr("turn-1#sub#电商客服#" + children()[0].id));
  EXPECT_THAT(rolled[1], HasSubstr("turn-1#sub#专业员工#" + children()[1].id));
}

// Arguments are parsed before anything is created: both failures come back as text for the
// parent's model and leave no session, no model request and no roll-up row.
TEST_F(DelegationTest, UnreadableArgumentsStartNothing) {
  // Column 36 is the closing brace of the 36-character argument text, the point at which the
  // missing field becomes certain.
  EXPECT_EQ(
      delegate(R"({"subagent_type":"customer-service"})"),
      "子 agent 执行失败: task 参数解析失败: missing field `description` at line 1 column 36");
  EXPECT_THAT(delegate(R"({"description":5,"subagent_type":"x"})"),
              HasSubstr("子 agent 执行失败: task 参数解析失败: invalid type: integer `5`"));
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_TRUE(rollup_ids().empty());
}

// The first step makes a tool call and the second stops without any text. The reply comes from the
// last assistant message, so the placeholder appears although the turn itself ended normally.
TEST_F(DelegationTest, LastAssistantMessageWithoutTextGivesTheNoResultText) {
  server_->enqueue(call("c1", "read", R"({"path":"none.txt"})"));
  FakeReply empty;
  empty.finish("stop").usage(3, 1, 0).done();
  server_->enqueue(empty);
  EXPECT_EQ(delegate(task_args("customer-service")),
            "【电商客服】的回复：\n（子 agent 未返回结果）");
}

TEST_F(DelegationTest, FailedEmployeeTurn) {
  log::CaptureSink logs;
  // Four refusals are queued so that repeated attempts, up to four, meet the same error instead of
  // an empty queue.
  for (int i = 0; i < 4; ++i) server_->enqueue(FakeReply::error(400, "bad request"));
  const std::string result = delegate(task_args("no-such-role"));
  // The wording between the prefix and the closing bracket depends on the model error, so the test
  // fixes just the two ends.
  EXPECT_THAT(result, HasSubstr("[专业员工 执行失败: "));
  EXPECT_TRUE(result.ends_with("]")) << result;
  EXPECT_TRUE(logs.contains(log::kSubagent, "[subagent] 子 agent 执行失败: "));
}

TEST_F(DelegationTest, TimeLimitKeepsAPartialAnswerAndStopsTheEmployee) {
  struct Case {
    std::string partial;  // the text of the employee's first, stored step
    std::string expect;
  };
  // Text that is only blanks counts as no partial answer: the second case gets the advice to split
  // the task instead of an empty quotation.
  const std::vector<Case> cases = {
      {"部分产出", "[电商客服 执行超时（5s）已中止，以下是其部分产出：\n部分产出]"},
      {"   ", "[电商客服 执行超时（5s），已中止。可拆分成更小的子任务重试。]"},
  };
  // The limit is set in milliseconds and reported in seconds, so 5000 appears as 5s in the reply
  // and in the log.
  runtime_->settings.subagent_timeout = Millis(5000);
  for (const auto& c : cases) {
    log::CaptureSink logs;
    sink_ = std::make_shared<turn_testing::RecordingSink>();
    // This step is complete, with a finish reason and usage, so its text is stored before the tool
    // call leads to the second request. That request then hangs, and the stored text is all that
    // can be handed back.
    FakeReply step;
    step.text(c.partial).tool_call(0, "c1", "read", R"({"path":"x"})").finish("tool_calls");
    step.usage(10, 5, 0).done();
    server_->enqueue(step);
    FakeReply hang;
    // The stall outlasts both the 5 s limit and the 15 s bound checked below, so a delegation that
    // waited for the model instead of the limit would fail the test.
    hang.stall(std::chrono::seconds(20));
    server_->enqueue(hang);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(delegate(task_args("customer-service")), c.expect);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(
        logs.contains(log::kSubagent, "[subagent] 子 agent 电商客服 执行超时（5s），已中止"));

    // The abandoned employee sends nothing more to the page and writes
    // nothing more: its task ends (letting go of the page's sink) with its
    // usage row as it was.
    const std::size_t seen = sink_->events().size();
    const std::string child = children().back().id;
    (void)eventually([&] { return sink_.use_count() <= 1; }, std::chrono::seconds(20),
                     std::chrono::milliseconds(10));
    // One owner left means the fixture's own pointer: the employee's task has dropped its copy and
    // can no longer send.
    EXPECT_EQ(sink_.use_count(), 1);
    EXPECT_EQ(sink_->events().size(), seen);
    EXPECT_TRUE(sink_->of<AgentEvent::TurnComplete>().empty());
    // A timed-out employee is abandoned, not closed, so its row stays "running"; a stopped one
    // ends as "cancelled" in the next test.
    EXPECT_EQ(child_turn_status(child), "running");
    EXPECT_THAT(stored_event_types(child), Not(::testing::Contains("turn_complete")));
  }
  // The roll-up ran for both (the first step's model row was completed).
  EXPECT_EQ(rollup_ids().size(), 2u);
}

TEST_F(DelegationTest, StoppingTheParentStopsTheEmployee) {
  // With a limit of 60 s, a return within 15 s can only come from the stop, not from the time
  // limit.
  runtime_->settings.subagent_timeout = Millis(60'000);
  FakeReply hang;
  hang.stall(std::chrono::seconds(20));
  server_->enqueue(hang);
  std::string result;
  const auto start = std::chrono::steady_clock::now();
  // delegate blocks until the employee ends, so it runs on its own thread while this one waits for
  // the model request to arrive. Cancelling before that would test a turn that had not yet reached
  // the model.
  std::thread parent([&] { result = delegate(task_args("customer-service")); });
  (void)eventually([&] { return server_->request_count() != 0; }, std::chrono::seconds(10),
                   std::chrono::milliseconds(5));
  cancel_.cancel();
  // The join must come before result is read, since the other thread writes it without a lock.
  parent.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // A stopped employee did not answer: the parent reads a failure.
  EXPECT_EQ(result, "[电商客服 执行失败: 用户已停止]");
  EXPECT_EQ(child_turn_status(children().back().id), "cancelled");
}

// The employee calls a tool of a capability that is not running. Enabling it happens inside the
// child's turn, but the server lands in the runtime's registry, where the parent finds it too.
TEST_F(DelegationTest, CapabilityStartedByTheEmployeeServesTheParent) {
  const auto folder = dir_ / "mcp";
  std::filesystem::create_directories(folder / "pdf");
  // The fake server is linked as pdf/pdf, a program named like its folder, below the directory
  // given in FENWRIGHT_MCP_DIR.
  std::filesystem::create_symlink(std::string(FW_TESTING_BIN_DIR) + "/fake_mcp_server",
                                  folder / "pdf" / "pdf");
  const testing::ScopedEnv mcp_dir("FENWRIGHT_MCP_DIR", folder.string());
  const testing::ScopedEnv mcp_args("FAKE_MCP_ARGS", "--name=pdf");
  server_->enqueue(call("c1", "pdf_merge", "{}"));  // not running yet: the fallback enables it
  server_->enqueue(answer("合并好了"));
  const std::string result = delegate(task_args("customer-service"));
  mcp_dir.set(std::nullopt);
  mcp_args.set(std::nullopt);
  EXPECT_EQ(result, "【电商客服】的回复：\n合并好了");
  EXPECT_EQ(sink_->of<AgentEvent::CapabilityEnabled>().size(), 1u);
  // The employee's next step was offered the server's tools, and so is the parent.
  std::vector<std::string> names;
  // Request 0 led to the pdf_merge call; request 1 is the step after it and must already list the
  // new server's tools.
  const json second = request_body(1);
  for (const auto& t : second["tools"]) names.push_back(t["function"]["name"]);
  EXPECT_THAT(names, ::testing::Contains("pdf_echo"));
  EXPECT_THAT(mcp_server_names(*runtime_->mcp_registry), ::testing::ElementsAre("pdf"));
}

TEST_F(DelegationTest, EmployeesPermissionAskWaitsInItsOwnRuntime) {
  // Nobody answers the ask, so a short limit lets it expire quickly and the turn go on to its
  // second reply.
  runtime_->settings.permission_timeout = Millis(300);
  // The hook runs while the ask is being announced. An empty table in the parent's runtime at that
  // moment shows that the pending ask is held elsewhere, in the employee's runtime.
  sink_->set_hook([this](const AgentEvent& e) {
    if (std::holds_alternative<AgentEvent::PermissionAsk>(e.value)) {
      EXPECT_TRUE(runtime_->pending_permissions.with(
          [](const PendingPermissionTable& t) { return t.empty(); }));
    }
  });
  server_->enqueue(call("c1", "bash", R"({"command":"echo 删除"})"));
  server_->enqueue(answer("好"));
  EXPECT_EQ(delegate(task_args("customer-service")), "【电商客服】的回复：\n好");
  EXPECT_EQ(sink_->of<AgentEvent::PermissionAsk>().size(), 1u);
  // The employee's tool result was the ask's time-out.
  EXPECT_THAT(request_body(1).dump(), HasSubstr("权限确认超时（120s），已跳过此操作"));
}

// Filtering must keep the remaining seven definitions in their original order, so ElementsAre
// checks position as well as presence.
TEST(SubagentDefinitions, DropEnableCapabilityKeepOrder) {
  std::vector<std::string> names;
  for (const auto& d : subagent_tool_definitions(tool_definitions()))
    names.push_back(d.function.name);
  EXPECT_THAT(names, ::testing::ElementsAre("read", "write", "edit", "bash", "webfetch",
                                            "image_gen", "ocr"));
}

}  // namespace
}  // namespace fw
