// The tool steps of a turn against real parts: the builtin tools in a
// temporary folder, a real store, the fake MCP server as a capability.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent_loop/capability.h"
#include "agent_loop/loop_helpers.h"
#include "agent_loop/permission.h"
#include "agent_loop/tool_batch.h"
#include "agent_loop/tool_call.h"
#include "base/log.h"
#include "mcp_bridge/mcp_bridge.h"
#include "prompt/employee.h"
#include "testing/cancel_after.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "tools/catalogue.h"
#include "testing/key_reaching_commands.h"
#include "tools/shell_sandbox.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using turn_testing::TurnFixture;

// The folder comes from a macro set by the build. start_server runs this program directly, while
// the capability tests link to it under the name they search for.
std::string fake_mcp_path() {
  return std::string(FW_TESTING_BIN_DIR) + "/fake_mcp_server";
}

using fw::testing::ScopedEnv;

// A row of tool_usage as the tests compare it. completed says only whether completed_at was filled
// in, not when.
struct UsageRow {
  std::string id;
  std::string status;
  // Empty when the column is NULL, so a test can tell a row without an error type from one with an
  // empty text.
  std::optional<std::string> error_type;
  std::int64_t output_bytes = 0;
  bool completed = false;
};

// Base for the tests here. A test changes request_.mode, runtime_->settings or the plan state
// first and then calls batch or one, which build their context at that moment.
class ToolStepTest : public TurnFixture {
 protected:
  // The base has to run first: dir_, request_ and runtime_ are its members and are used straight
  // after.
  void SetUp() override {
    TurnFixture::SetUp();
    work_ = dir_ / "work";
    request_.work_dir = work_.string();
    // Roomy for a loaded machine; the time-limit tests shorten it.
    runtime_->settings.tool_call_timeout = Millis(20'000);
    // The list offered does not limit what can be called: the tests also run write and bash, which
    // are missing from it, and those calls reach their tools.
    tools_ = {make_tool("read"), make_tool("enable_capability")};
  }

  // The smallest usable definition: a name and an empty object in place of a parameter schema.
  static ToolDefinition make_tool(const std::string& name) {
    ToolDefinition d;
    d.function.name = name;
    d.function.parameters = json::object();
    return d;
  }

  // Every context is made over the same cancel_, so a cancel from a hook or another thread reaches
  // the step that is running.
  TurnContext ctx() { return turn_of(cancel_); }
  // Runs the whole step, with its events, stored rows, usage rows and permission checks. The
  // result texts come back in the order of the calls, so tests index them by position.
  std::vector<std::string> batch(const std::vector<CollectedToolCall>& calls) {
    return run_model_step(ctx(), calls);
  }
  // Calls execute_tool_calls directly instead of going through run_model_step. The dispatch,
  // time-limit and retry tests use it because they care only about the text of a single call.
  std::string one(const std::string& name, const std::string& arguments) {
    return execute_tool_calls(ctx(), ToolCall{"c1", "function", {name, arguments}});
  }

  // Binary mode keeps the bytes as given, which matters where a test counts them. The stream is a
  // temporary, so the file is closed and flushed before the next statement runs a tool.
  void write_file(const std::string& name, const std::string& content) {
    std::ofstream(work_ / name, std::ios::binary) << content;
  }

  // Two calls may start at the same clock reading, so rowid breaks the tie and rows[i] stays the
  // i-th call that started.
  std::vector<UsageRow> usage_rows() {
    return query<UsageRow>(
        "SELECT id, status, error_type, output_bytes, completed_at FROM tool_usage "
        "ORDER BY started_at, rowid",
        [](sqlite3_stmt* st) {
          return UsageRow{*turn_testing::column_text(st, 0), *turn_testing::column_text(st, 1),
                          turn_testing::column_text(st, 2), sqlite3_column_int64(st, 3),
                          sqlite3_column_type(st, 4) != SQLITE_NULL};
        });
  }
  // A count query gives one row even for an empty table, so at(0) has something to read.
  std::int64_t anchor_count() {
    return query<std::int64_t>("SELECT count(*) FROM recovery_anchor",
                               [](sqlite3_stmt* st) { return sqlite3_column_int64(st, 0); })
        .at(0);
  }

  // Asks still waiting for an answer. Tests expect 0 after an answer, a time-out or a stop, which
  // shows that no entry is left behind.
  std::size_t pending_count() {
    return runtime_->pending_permissions.with(
        [](const PendingPermissionTable& t) { return t.size(); });
  }
  // The request id of the first pending ask, once one is pending.
  std::string wait_for_pending() {
    std::optional<std::string> first;
    const bool pending = eventually(
        [&] {
          // The id is copied into a string while the table is held. The asking thread may erase
          // the entry as soon as the table is released, so a reference would not do.
          first = runtime_->pending_permissions.with(
              [](const PendingPermissionTable& t) -> std::optional<std::string> {
                if (t.empty()) return std::nullopt;
                return t.begin()->first;
              });
          return first.has_value();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(2));
    // ADD_FAILURE rather than an ASSERT, because ASSERT macros need a function returning void. The
    // caller goes on with an empty id.
    if (!pending) {
      ADD_FAILURE() << "no permission ask became pending";
      return {};
    }
    return *first;
  }

  // Registers the fake MCP server under `name`.
  void start_server(const std::string& name, std::vector<std::string> args = {}) {
    // The name is given twice: the server gets it to report in its replies, and the registry uses
    // it as the prefix of the tool names, as in pdf_merge.
    std::vector<std::string> cmd{fake_mcp_path(), "--name=" + name};
    cmd.insert(cmd.end(), args.begin(), args.end());
    // A failed assertion leaves only this helper. The calling test carries on, so its later checks
    // may fail too.
    ASSERT_TRUE(mcp_start_server(*runtime_->mcp_registry, name, cmd));
  }

  std::filesystem::path work_;
  // Shared by all contexts of one test and still cancelled for later calls once cancelled. Tests
  // that call enable_capability_tool directly pass a fresh token instead.
  CancelToken cancel_;
};

// ---- the batch ----

TEST_F(ToolStepTest, EmptyBatchDoesNothing) {
  // A step without calls leaves no trace in the sink, the store or the usage table.
  EXPECT_TRUE(batch({}).empty());
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(stored_events().empty());
  EXPECT_TRUE(usage_rows().empty());
}

// Follows one successful call through each place it is recorded: the two live events, the two
// stored events, the usage row and the recovery anchor.
TEST_F(ToolStepTest, BuiltinCallIsAnnouncedRunRecordedAndClosed) {
  write_file("a.txt", "第一行\nsecond");
  const std::string args = R"({"path":"a.txt"})";
  auto results = batch({{"call-1", "read", args}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "    1\t第一行\n    2\tsecond");

  EXPECT_THAT(sink_->types(), ElementsAre("ToolCall", "ToolResult"));
  // The arguments travel as the model's own text in a string under input, hence the doubled
  // escaping. agentName is present but null, since this is not a delegation.
  EXPECT_EQ(sink_->of<AgentEvent::ToolCall>()[0].content,
            R"({"agentName":null,"args":{"input":"{\"path\":\"a.txt\"}"},"callID":"call-1",)"
            R"("name":"read","tool":"read","type":"tool_call"})");
  EXPECT_EQ(sink_->of<AgentEvent::ToolResult>()[0].content,
            tool_result_content("call-1", "read", results[0]));
  const auto events = stored_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "tool_call");
  // The stored form is not the event's: the text sits under arguments, and there is no agent name
  // or type inside the data.
  EXPECT_EQ(events[0].data,
            R"({"arguments":"{\"path\":\"a.txt\"}","callID":"call-1","name":"read"})");
  EXPECT_EQ(events[1].type, "tool_result");
  EXPECT_EQ(json::parse(events[1].data)["output"], results[0]);
  EXPECT_EQ(events[1].turn_id, "turn-1");

  const auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "call-1");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_FALSE(rows[0].error_type);
  EXPECT_EQ(rows[0].output_bytes, static_cast<std::int64_t>(results[0].size()));
  EXPECT_EQ(anchor_count(), 1);
}

// The status is read from the result text alone, so the wording of a tool's answer decides how the
// call is counted. Changing a message can change its status.
TEST_F(ToolStepTest, ResultStatusFromItsWords) {
  struct Case {
    const char* text;
    const char* status;
  };
  // Time-out words win over failure words, as the row holding both shows. The match is
  // case-sensitive: a lower-case error counts, while Error with a capital leaves the result
  // completed.
  const std::vector<Case> cases = {
      {"工具 bash 执行超时（180s），已跳过", "timeout"},
      {"request timed out", "timeout"},
      {"工具执行失败: x", "error"},
      {"an error here", "error"},
      {"已阻止：工具", "error"},
      {"Error: capital only", "completed"},
      {"超时 and 失败", "timeout"},
      {"fine", "completed"},
  };
  for (const auto& c : cases) {
    auto st = tool_result_status(c.text);
    EXPECT_EQ(st.status, c.status) << c.text;
    // An error type is present exactly when the status is not completed, and then it repeats the
    // status.
    EXPECT_EQ(st.error_type.has_value(), std::string_view(c.status) != "completed") << c.text;
    if (st.error_type) {
      EXPECT_EQ(*st.error_type, st.status) << c.text;
    }
  }
}

TEST_F(ToolStepTest, LongResultIsCutOnlyInTheEventAndTheRow) {
  // "    1\t" + 1992 bytes + a three-byte character at offsets 1998..2000.
  write_file("long.txt", std::string(1992, 'x') + "你");
  auto results = batch({{"c", "read", R"({"path":"long.txt"})"}});
  // 6 bytes of line number and tab, 1992 of x and 3 for the last character make 2001. The model's
  // copy is not shortened.
  ASSERT_EQ(results[0].size(), 2001u);
  const auto shown = json::parse(sink_->of<AgentEvent::ToolResult>()[0].content)["output"];
  // A cut after 1999 or 2000 bytes would split the last character and leave invalid UTF-8 for the
  // JSON. The cut steps back to where that character starts, so 1998 bytes stay.
  EXPECT_EQ(shown.get<std::string>(), results[0].substr(0, 1998));
  EXPECT_EQ(json::parse(stored_events()[1].data)["output"], shown);
  // The usage row records the size of the full result, not of the shortened text shown.
  EXPECT_EQ(usage_rows()[0].output_bytes, 2001);
}

using testing::kKeyReachingCommands;

// Adds a home folder inside the test's own directory, holding a config file with a key text that
// can be searched for in command output.
class ShellStepTest : public ToolStepTest {
 protected:
  void SetUp() override {
    ToolStepTest::SetUp();
    home_ = dir_ / "home";
    // HOME is changed for this process, so a shell it starts expands ~ to the test's folder and
    // not to that of whoever runs the tests.
    home_var_.set(home_.string());
    std::filesystem::create_directories(home_ / ".corvane");
    std::ofstream(home_ / ".corvane" / "config.toml") << "api_key = \"sk-step-secret\"\n";
  }
  // The executor with a sandbox of its own that hides the home's folder.
  void use_sandbox(std::optional<std::string> bwrap = std::nullopt) {
    // Replaces the fixture's executor, so it has to be called before run_bash. The folder is
    // marked Hidden, and a given bwrap path takes the place of the default choice.
    executor_ = std::make_shared<BuiltinTools>(BuiltinToolsSettings{
        .shell_sandbox = std::make_shared<ShellSandbox>(ShellSandboxSettings{
            .bwrap = std::move(bwrap),
            .places = std::vector<ProgramPlace>{{home_ / ".corvane", PlaceKind::Hidden, true}}})});
  }
  // Begins with a newline because it is appended to the refusal text.
  std::string hidden_note() const {
    return "\n" + fmt::format(kHiddenFolderNote, (home_ / ".corvane").string());
  }
  // The command goes through the JSON writer because many commands contain quotes, which pasting
  // into a literal would break.
  std::string run_bash(const std::string& command) {
    return batch({{"b", "bash", dump_json(json{{"command", command}})}}).at(0);
  }
  std::filesystem::path home_;
  ScopedEnv home_var_{"HOME"};
};

TEST_F(ShellStepTest, WithoutTheSandboxWhatNamesTheKeysIsRefusedAndTheUserIsToldOnce) {
  // No bwrap: the shell runs without namespaces, and the classifier's
  // fallback rule holds. A refusal of a command naming the program's folder
  // says what the folder is.
  use_sandbox((dir_ / "no-bwrap" / "bwrap").string());
  const std::string refused = fmt::format(kRiskRefused, "Auto", "bash");
  for (const char* c : kKeyReachingCommands) {
    // The extra note depends on the folder's name appearing literally in the command. A command
    // that gets there another way is refused with the plain text alone.
    const bool names_folder = std::string_view(c).find(".corvane") != std::string_view::npos;
    EXPECT_EQ(run_bash(c), refused + (names_folder ? hidden_note() : "")) << c;
  }
  // The missing sandbox does not stop the shell as such: an ordinary command still runs, and its
  // output is followed by a blank line and the exit code.
  EXPECT_EQ(run_bash("echo ok"), "ok\n\n[exit code: 0]");
  // One recoverable notice in the run, whatever the number of calls.
  const auto errors = sink_->of<AgentEvent::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].recoverable);
  EXPECT_EQ(errors[0].message,
            fmt::format(kUnconfinedShellNotice, (dir_ / "no-bwrap" / "bwrap").string() +
                                                    " not found"));
}

TEST_F(ShellStepTest, InTheSandboxWhatItRunsFindsNoKey) {
  use_sandbox();
  std::vector<std::string> commands(std::begin(kKeyReachingCommands),
                                    std::end(kKeyReachingCommands));
  // The folder's name is put together only when Python runs, so the command text never contains
  // it. Only hiding the folder itself keeps the key out here.
  commands.push_back(
      "python3 -c \"import os; print(open(os.path.expanduser('~') + '/.' + 'corvane' + "
      "'/config.toml').read())\"");
  // Reads the file through a link with an unrelated name. The n option lets ln replace an existing
  // link to a folder instead of creating one inside it.
  commands.push_back("ln -sfn ~/.corvane cv && cat cv/config.toml");
  for (const auto& c : commands) {
    const std::string result = run_bash(c);
    EXPECT_EQ(result.find("sk-step-secret"), std::string::npos) << c << ": " << result;
    // Shows that the command really ran. A refusal would also lack the key, and the check above
    // would then pass without proving anything.
    EXPECT_NE(result.find("[exit code: "), std::string::npos) << c << " ran: " << result;
  }
}

TEST_F(ToolStepTest, StopBeforeTheBatchGivesPlaceholdersOnly) {
  // Created before the batch so that it is in place when the line checked at the end is logged.
  log::CaptureSink logs;
  cancel_.cancel();
  auto results = batch({{"a", "read", "{}"}, {"b", "bash", "{}"}, {"c", "write", "{}"}});
  // Each call still gets a text in its own position, so no call of the model is left without a
  // result.
  EXPECT_THAT(results, ElementsAre("（操作已被取消：read）", "（操作已被取消：bash）",
                                   "（操作已被取消：write）"));
  // Results without ToolCall events: the calls were never announced, because the stop was seen
  // before the first one.
  EXPECT_THAT(sink_->types(), ElementsAre("ToolResult", "ToolResult", "ToolResult"));
  for (const auto& r : sink_->of<AgentEvent::ToolResult>()) {
    // The event of a placeholder says completed although nothing ran. Only the text tells that the
    // call was cancelled.
    EXPECT_EQ(json::parse(r.content)["status"], "completed");
  }
  EXPECT_THAT(stored_event_types(), ElementsAre("tool_result", "tool_result", "tool_result"));
  // Calls that never started are not counted as usage and get no recovery anchor.
  EXPECT_TRUE(usage_rows().empty());
  EXPECT_EQ(anchor_count(), 0);
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] cancel 中断：为剩余 3 个工具补占位结果"));
}

TEST_F(ToolStepTest, StopNoticedBetweenCalls) {
  log::CaptureSink logs;
  write_file("a.txt", "x");
  // Cancels when the first result is announced, which is after call a has finished and before b
  // starts. The placeholders' events run the hook again, and a repeated cancel changes nothing.
  sink_->set_hook([this](const AgentEvent& e) {
    if (std::holds_alternative<AgentEvent::ToolResult>(e.value)) cancel_.cancel();
  });
  auto results =
      batch({{"a", "read", R"({"path":"a.txt"})"}, {"b", "read", "{}"}, {"c", "read", "{}"}});
  // Finished work is kept: the first text is the real file content, and only the two calls not yet
  // started get placeholders. The log below therefore counts 3 - 1 = 2.
  EXPECT_THAT(results, ElementsAre("    1\tx", "（操作已被取消：read）", "（操作已被取消：read）"));
  EXPECT_THAT(sink_->types(), ElementsAre("ToolCall", "ToolResult", "ToolResult", "ToolResult"));
  EXPECT_EQ(usage_rows().size(), 1u);
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] cancel 中断：为剩余 2 个工具补占位结果"));
}

// The announcement names an employee only when the tool is task and subagent_type is a known role.
// An unknown role, a missing one or another tool with the same argument gives null.
TEST_F(ToolStepTest, DelegationCallsNameTheEmployee) {
  struct Case {
    std::string name;
    std::string arguments;
    json agent_name;
  };
  // Without a description no sub-agent starts; the announcement still names the role.
  const std::vector<Case> cases = {
      {"task", R"({"subagent_type":"customer-service"})", "电商客服"},
      {"task", R"({"subagent_type":"no-such-role"})", nullptr},
      {"task", "{}", nullptr},
      {"read", R"({"subagent_type":"customer-service"})", nullptr},
  };
  // Checks the role table first, so a renamed role fails here with a clear cause and not inside
  // the loop.
  ASSERT_EQ(role_title("customer-service").value_or(""), "电商客服");
  for (const auto& c : cases) {
    auto results = batch({{"c", c.name, c.arguments}});
    // The sink keeps the events of earlier cases, so the last one belongs to this case.
    auto content = json::parse(sink_->of<AgentEvent::ToolCall>().back().content);
    // Needed before the comparison: operator[] on a non-const json object inserts null for a
    // missing key, which would then equal the expected null.
    ASSERT_TRUE(content.contains("agentName")) << c.arguments;
    EXPECT_EQ(content["agentName"], c.agent_name) << c.name << " " << c.arguments;
    if (c.name == "task") {
      // The column is left open because it depends on the length of each case's arguments.
      EXPECT_THAT(results[0], HasSubstr("子 agent 执行失败: task 参数解析失败: missing field "
                                        "`description` at line 1 column "));
    }
  }
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM session",
                                [](sqlite3_stmt* st) { return sqlite3_column_int64(st, 0); })[0],
            1);  // only the fixture's own session
}

// ---- effective mode and the risk class ----

TEST_F(ToolStepTest, PlanModeRefusesAndEnableCapabilityIsNeverJudged) {
  log::CaptureSink logs;
  request_.mode = "plan";
  // The second call names a capability that does not exist. Getting that tool's own answer, and
  // not the Plan refusal, shows that the mode was not applied to it.
  auto results = batch({{"w", "write", R"({"path":"x.txt","content":"y"})"},
                        {"e", "enable_capability", R"({"capability":"nope"})"}});
  EXPECT_EQ(results[0], "权限拒绝：当前为Plan模式，write 工具不允许执行");
  EXPECT_THAT(results[1], HasSubstr("未知的能力名「nope」。可用能力："));
  EXPECT_FALSE(std::filesystem::exists(work_ / "x.txt"));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 权限拒绝: write (Plan)"));
  const auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 2u);
  // A refusal is still a finished call with a result, and its row reads completed.
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_TRUE(rows[1].completed);  // the capability call's row is closed too
  // The refused write has an anchor as well, so one is made per call handled and not per call
  // allowed.
  EXPECT_EQ(anchor_count(), 2);
  EXPECT_TRUE(sink_->of<AgentEvent::PermissionAsk>().empty());
}

// Plan mode normally refuses write. An armed approval is used up by the first write and turned
// into approval of the whole turn, which then lets the second one through.
TEST_F(ToolStepTest, AnArmedApprovalIsConsumedAndCoversTheTurn) {
  log::CaptureSink logs;
  request_.mode = "plan";
  runtime_->plan_states.with(
      [](PlanStateTable& t) { plan_state_entry(t, "sess-1").approval_armed = true; });
  auto results = batch({{"w1", "write", R"({"path":"one.txt","content":"1"})"},
                        {"w2", "write", R"({"path":"two.txt","content":"2"})"}});
  EXPECT_TRUE(std::filesystem::exists(work_ / "one.txt")) << results[0];
  EXPECT_TRUE(std::filesystem::exists(work_ / "two.txt")) << results[1];
  {
    // Copied out of the table so that the checks run on a fixed value after it is released.
    const PlanState st =
        runtime_->plan_states.with([](PlanStateTable& t) { return plan_state_entry(t, "sess-1"); });
    EXPECT_FALSE(st.approval_armed);
    EXPECT_TRUE(st.turn_approved);
  }
  // The two log lines tell the two paths apart: the first write consumed the approval, the second
  // passed because the turn was already approved.
  EXPECT_TRUE(logs.contains(log::kAgentLoop,
                            "[agent] plan approval 已消费：write 放行（plan→执行，整 turn 放行）"));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] plan 已批准（整 turn 放行）：write"));
}

// ---- permission asks ----

TEST_F(ToolStepTest, PermissionAskIsAnnouncedStoredAndAnswered) {
  struct Case {
    std::string answer;
    bool runs;
  };
  // Only the exact lower-case words once and always allow the call. Any other answer here,
  // including the same words in other capitals, counts as a refusal.
  const std::vector<Case> cases = {{"once", true},  {"always", true},  {"reject", false},
                                   {"Once", false}, {"ALWAYS", false}, {"", false},
                                   {"yes", false}};
  request_.mode = "ask";
  int n = 0;
  for (const auto& c : cases) {
    // A new file per case, f0.txt, f1.txt and so on. With a shared name, the file of an allowed
    // case would make a refused one look as if it had run.
    const std::string file = "f" + std::to_string(n++) + ".txt";
    const std::string args = R"({"path":")" + file + R"(","content":"z"})";
    std::string request_id;
    // batch blocks until the ask is answered, so the answer has to come from a second thread.
    std::thread answerer([&] {
      request_id = wait_for_pending();
      EXPECT_TRUE(answer_permission(*runtime_, request_id, c.answer));
    });
    auto results = batch({{"w", "write", args}});
    // request_id is written by that thread, so it may be read only after the join.
    answerer.join();
    EXPECT_EQ(std::filesystem::exists(work_ / file), c.runs) << c.answer;
    if (!c.runs) {
      EXPECT_EQ(results[0], "用户拒绝了此操作") << c.answer;
    }
    EXPECT_EQ(pending_count(), 0u);
    const auto ask = sink_->of<AgentEvent::PermissionAsk>().back();
    EXPECT_EQ(ask.content, permission_ask_content(request_id, "write", args, "w"));
    EXPECT_EQ(request_id.size(), 36u);
  }
  const auto events = stored_events();
  ASSERT_GE(events.size(), 2u);
  // The ask is stored directly after the call's announcement and before its result. Events 0 and 1
  // belong to the first case, as the store keeps them in order.
  EXPECT_EQ(events[1].type, "permission_ask");
  EXPECT_EQ(json::parse(events[1].data).size(), 2u);
  EXPECT_EQ(json::parse(events[1].data)["tool"], "write");
}

// Two identical calls in one batch still raise two asks: always lets the waiting call run but is
// not remembered for the next.
TEST_F(ToolStepTest, AlwaysCoversOnlyTheCallThatAsked) {
  request_.mode = "ask";
  std::thread answerer([&] {
    // The calls run one after the other, so the second ask appears only once the first is settled.
    // With a single answer the second call would wait for its time limit.
    for (int i = 0; i < 2; ++i) {
      auto id = wait_for_pending();
      answer_permission(*runtime_, id, "always");
    }
  });
  const std::string args = R"({"path":"same.txt","content":"z"})";
  auto results = batch({{"a", "write", args}, {"b", "write", args}});
  answerer.join();
  EXPECT_EQ(sink_->of<AgentEvent::PermissionAsk>().size(), 2u);
}

TEST_F(ToolStepTest, UnansweredAskTimesOut) {
  request_.mode = "ask";
  runtime_->settings.permission_timeout = Millis(100);
  auto results = batch({{"w", "write", R"({"path":"t.txt","content":"z"})"}});
  // The seconds in this text are fixed wording and do not follow the setting, which is 100 ms
  // here.
  EXPECT_EQ(results[0], "权限确认超时（120s），已跳过此操作");
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(work_ / "t.txt"));
  const auto rows = usage_rows();
  EXPECT_EQ(rows[0].status, "timeout");
  EXPECT_EQ(rows[0].error_type.value_or(""), "timeout");
  // The event still says completed. The time-out shows in its text and in the usage row's status
  // and error type.
  EXPECT_EQ(json::parse(sink_->of<AgentEvent::ToolResult>()[0].content)["status"], "completed");
}

// A window that cannot answer must not hold up the turn: the call that needs consent is skipped
// without waiting, and the next call runs as usual.
TEST_F(ToolStepTest, WhereNobodyCanAnswerAnAskIsSkippedAtOnceAndTheBatchGoesOn) {
  runtime_->settings.cannot_ask = true;
  write_file("kept.txt", "still here");
  // The mode stays as the fixture set it. Deleting a file is what raises the ask; the read after
  // it raises none.
  const std::string command = "rm -f " + (work_ / "kept.txt").string();
  auto results = batch({{"d", "bash", dump_json(json{{"command", command}})},
                        {"r", "read", R"({"path":"kept.txt"})"}});
  ASSERT_EQ(results.size(), 2u);
  // The user was never asked: the call says so, not that they declined.
  EXPECT_EQ(results[0], "此操作需要用户确认，但当前窗口无法确认，已跳过");
  // The literal above pins the wording the user sees, and this check ties it to the constant used
  // in the rest of the test.
  EXPECT_EQ(results[0], kPermissionCannotAsk);
  EXPECT_TRUE(std::filesystem::exists(work_ / "kept.txt"));
  EXPECT_THAT(results[1], HasSubstr("still here"));
  EXPECT_EQ(pending_count(), 0u);
  // Announced and stored as every ask is.
  EXPECT_EQ(sink_->of<AgentEvent::PermissionAsk>().size(), 1u);
  EXPECT_THAT(stored_event_types(), ::testing::Contains("permission_ask"));
  // The same text in the ToolResult event, its stored row and the usage row.
  const auto shown = sink_->of<AgentEvent::ToolResult>();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(json::parse(shown[0].content)["output"], kPermissionCannotAsk);
  std::vector<std::string> stored;
  for (const auto& e : stored_events()) {
    if (e.type == "tool_result") stored.push_back(json::parse(e.data)["output"]);
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], kPermissionCannotAsk);
  const auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].output_bytes, static_cast<std::int64_t>(kPermissionCannotAsk.size()));
  // Asking directly shows the outcome itself: Unaskable is kept apart from Refused, so callers can
  // tell a missing answer from a no.
  auto direct = ask_permission(ctx(), ToolCall{"x", "function", {"bash", "{}"}});
  EXPECT_EQ(direct.outcome, PermissionOutcome::Unaskable);
  EXPECT_EQ(direct.text, kPermissionCannotAsk);
}

TEST_F(ToolStepTest, AStoppedTurnsAskIsRejectedAtOnceAndLeavesNoEntry) {
  request_.mode = "ask";
  // Far longer than the 30 s allowed below, so finishing in time can only come from the stop and
  // not from the ask's own limit.
  runtime_->settings.permission_timeout = Millis(60'000);
  std::vector<std::string> results;
  const auto start = std::chrono::steady_clock::now();
  std::thread turn([&] { results = batch({{"w", "write", R"({"path":"s.txt","content":"z"})"}}); });
  // The ask has to be waiting before the cancel. Otherwise the batch could see the stop first and
  // return a placeholder without ever asking.
  wait_for_pending();
  cancel_.cancel();
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A stop gives the same text as a user's reject.
  EXPECT_EQ(results.at(0), "用户拒绝了此操作");
  EXPECT_EQ(pending_count(), 0u);

  // An ask raised after its turn was stopped (an abandoned turn running on)
  // is not kept either.
  auto late = ask_permission(ctx(), ToolCall{"x", "function", {"write", "{}"}});
  EXPECT_EQ(late.outcome, PermissionOutcome::Refused);
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(ToolStepTest, EndOfRunRejectionReachesOnlyItsSession) {
  request_.mode = "ask";
  runtime_->settings.permission_timeout = Millis(60'000);
  std::vector<std::string> results;
  std::thread turn([&] { results = batch({{"w", "write", R"({"path":"r.txt","content":"z"})"}}); });
  wait_for_pending();
  answer_session_permissions(*runtime_, "other-session", "reject");
  // Gives the turn time to react if the other session's answer had reached it. Without the pause
  // the next check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pending_count(), 1u);
  // sess-1 is the session of this turn, so this rejection is the one that releases the waiting
  // call.
  answer_session_permissions(*runtime_, "sess-1", "reject");
  turn.join();
  EXPECT_EQ(results.at(0), "用户拒绝了此操作");
  EXPECT_EQ(pending_count(), 0u);
}

// ---- one tool call: dispatch ----

TEST_F(ToolStepTest, DispatchOrder) {
  // With a running server named pdf, the cases can show which names go to it and which fall
  // through to the builtin tools.
  start_server("pdf");
  struct Case {
    std::string name;
    std::string expect_part;
  };
  const std::vector<Case> cases = {
      {"task", "子 agent 执行失败: task 参数解析失败: "},  // delegation
      {"Task", "工具执行失败: 未知工具: Task"},            // not a delegation: builtin
      {"task2", "工具执行失败: 未知工具: task2"},
      {"pdf_merge", R"("server":"pdf")"},                // the server's tool
      {"pdfmerge", "工具执行失败: 未知工具: pdfmerge"},  // no "_" after the name
      {"pdf", "工具执行失败: 未知工具: pdf"},            // registered capability id: builtin
  };
  for (const auto& c : cases) {
    EXPECT_THAT(one(c.name, "{}"), HasSubstr(c.expect_part)) << c.name;
  }
  // The server receives the tool name without its prefix, so pdf_merge arrives as merge, and the
  // arguments arrive as an object and not as text.
  EXPECT_THAT(one("pdf_merge", R"({"a":1})"), HasSubstr(R"("arguments":{"a":1},"name":"merge")"));
}

TEST_F(ToolStepTest, ToolOfACapabilityThatIsNotRunningEnablesIt) {
  log::CaptureSink logs;
  // A folder that does not exist makes sure no program is found, so the attempt to enable the
  // capability ends in the download request.
  ScopedEnv env("FENWRIGHT_MCP_DIR", (dir_ / "no-such-folder").string());
  // The part before the underscore is a known capability with no running server. The call is
  // turned into a request to enable it, and that request's answer becomes the result.
  auto result = one("halvorn-browser_open", R"({"url":"x"})");
  EXPECT_EQ(result, fmt::format(kNeedsDownload, "操控浏览器"));
  ASSERT_EQ(sink_->of<AgentEvent::CapabilityNeedsDownload>().size(), 1u);
  EXPECT_EQ(sink_->of<AgentEvent::CapabilityNeedsDownload>()[0].capability, "halvorn-browser");
  EXPECT_TRUE(logs.contains(
      log::kAgentLoop,
      "[agent] 能力兜底：halvorn-browser_open 失败，疑似「操控浏览器」未注册，弹窗请求开启"));
  // These are the arguments the fallback hands to the enabling tool. The reason names the failed
  // tool and the capability's label.
  EXPECT_EQ(
      capability_fallback_arguments("pdf", "PDF 文档", "pdf_merge"),
      R"({"capability":"pdf","reason":"调用 pdf_merge 失败，需要开启「PDF 文档」能力才能继续"})");
}

TEST_F(ToolStepTest, BuiltinFailureAndTimeLimit) {
  EXPECT_THAT(one("read", R"({"path":"missing.txt"})"), HasSubstr("工具执行失败: "));
  EXPECT_EQ(one("read", "{}"), "工具执行失败: 缺少 path");

  log::CaptureSink logs;
  // Must be set before the call. The 1000 ms also appear in the result and the log as 1s, so these
  // texts follow the setting.
  runtime_->settings.tool_call_timeout = Millis(1000);
  const auto start = std::chrono::steady_clock::now();
  auto result = one("bash", R"({"command":"sleep 30; touch late.txt"})");
  // The command sleeps 30 s, so returning within 20 s shows that the limit ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(result, "工具 bash 执行超时（1s），已跳过");
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 工具 bash 执行超时（1s）"));
}

TEST_F(ToolStepTest, AnAbandonedRunTakesItsRunningBuiltinCallWithIt) {
  std::string result;
  const auto start = std::chrono::steady_clock::now();
  {
    // Cancels from the side after 200 ms while the call blocks. The inner scope ends the helper
    // before the checks run.
    const testing::CancelAfter stop(cancel_, std::chrono::milliseconds(200));
    result = one("bash", R"({"command":"sleep 30; touch late.txt"})");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // A stopped call is reported as a failure and not with the time-out text.
  EXPECT_THAT(result, HasSubstr("工具执行失败: "));
  // After the semicolon, touch runs even when sleep is killed. Ending only the sleep would create
  // the file at once, so its absence shows that the shell was ended too.
  EXPECT_FALSE(std::filesystem::exists(work_ / "late.txt"));
}

TEST_F(ToolStepTest, ServerCallFailuresAndTimeLimit) {
  start_server("pdf");
  EXPECT_THAT(one("pdf_rpc_error", "{}"), HasSubstr("MCP 工具执行失败: MCP 错误: "));
  // Connection words start the browser retry only for the browser's tools.
  EXPECT_THAT(one("pdf_fail_first", R"({"times":1,"message":"connection refused"})"),
              HasSubstr("MCP 工具执行失败: MCP 错误: "));
  // No event means that the failure was returned as it was, without asking for the browser and
  // trying again.
  EXPECT_TRUE(sink_->of<AgentEvent::CapabilityEnabled>().empty());

  // The call's own limit (1 s here) comes before the bridge's 10 s.
  runtime_->settings.tool_call_timeout = Millis(1000);
  auto result = one("pdf_sleep", R"({"ms":5000})");
  // The text for a server's tool begins with MCP, which tells it from the limit of a builtin tool.
  EXPECT_EQ(result, "MCP 工具 pdf_sleep 执行超时（1s），已跳过");
}

TEST_F(ToolStepTest, ACallToADeadServerFailsAtOnce) {
  start_server("pdf");
  EXPECT_THAT(one("pdf_exit", "{}"), HasSubstr("MCP 工具执行失败: "));
  // Wait for the server's output to end.
  (void)eventually([&] { return mcp_live_server_names(*runtime_->mcp_registry).empty(); },
                   std::chrono::seconds(10), std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  // The name still leads to the ended server, so the answer is a closed channel and not an offer
  // to enable the capability. It comes at once, without waiting for the 20 s limit.
  EXPECT_EQ(one("pdf_echo", "{}"), "MCP 工具执行失败: MCP 响应通道关闭");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ToolStepTest, BrowserRetryAfterAConnectionFailure) {
  // Each failure text holds a different sign of a missing connection, and each must start the
  // retry. With 3 failures, the first call and two retries fail and the third retry answers ok
  // after 3.
  struct Case {
    int failures;      // how often the tool fails before it answers
    std::string word;  // in the failure text
    std::string expect;
  };
  // Pause 5 ms, budget 50 ms: at most 10 retries.
  const std::vector<Case> cases = {
      {1, "connection refused", "ok after 1"},
      {3, "port 9300 closed", "ok after 3"},
      {2, "no http bridge", "ok after 2"},
      {100, "连接失败", "浏览器启动超时，请稍后重试或检查 Chrome 是否正常运行。"},
  };
  for (const auto& c : cases) {
    start_server("halvorn-browser");  // a fresh server: its failure count starts at 0
    // Events pile up over the cases, so each case compares with the count before its call.
    const std::size_t before = sink_->of<AgentEvent::CapabilityEnabled>().size();
    log::CaptureSink logs;
    auto result = one("halvorn-browser_fail_first",
                      json({{"times", c.failures}, {"message", c.word}}).dump());
    EXPECT_EQ(result, c.expect) << c.word;
    const auto enabled = sink_->of<AgentEvent::CapabilityEnabled>();
    // Exactly one new event per call: the user interface is told once, before the waiting, and not
    // at every retry.
    ASSERT_EQ(enabled.size(), before + 1) << c.word;
    EXPECT_EQ(enabled.back().capability, "halvorn-browser");
    EXPECT_EQ(enabled.back().label, "操控浏览器");
    EXPECT_TRUE(logs.contains(log::kAgentLoop,
                              "[agent] 浏览器 HTTP 桥未启动，通知前端启动 Chrome 并等待重试"));
    if (c.failures == 100) {
      // The 15s in this line is fixed wording; the budget in this test is 50 ms.
      EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 浏览器启动等待超时（15s），放弃重试"));
      // The first call and one retry per pause of the budget: 1 + 10 failures.
      EXPECT_EQ(one("halvorn-browser_fail_first", R"({"times":0})"), "ok after 11");
    } else {
      EXPECT_TRUE(logs.contains(log::kAgentLoop,
                                "[agent] 浏览器启动完成，重试 halvorn-browser_fail_first 成功"));
    }
  }
}

TEST_F(ToolStepTest, BrowserRetrySuccessLogsTheSecondsPaused) {
  // Whole seconds make the logged wait checkable: the first call fails, one pause of 1 s follows
  // and the retry succeeds, so the line ends in 1s.
  runtime_->settings.browser_retry_pause = Millis(1000);
  runtime_->settings.browser_retry_budget = Millis(15'000);
  start_server("halvorn-browser");
  log::CaptureSink logs;
  EXPECT_EQ(one("halvorn-browser_fail_first", R"({"times":1,"message":"refused"})"), "ok after 1");
  EXPECT_TRUE(logs.contains(
      log::kAgentLoop, "[agent] 浏览器启动完成，重试 halvorn-browser_fail_first 成功（等待 1s）"));
}

TEST_F(ToolStepTest, AStopEndsTheBrowserRetryAtOnce) {
  // The fixed pauses: 1 s each, giving up after 15 s of them.
  runtime_->settings.browser_retry_pause = Millis(1000);
  runtime_->settings.browser_retry_budget = Millis(15'000);
  start_server("halvorn-browser");
  std::string result;
  const auto start = std::chrono::steady_clock::now();
  // The call blocks through its retries, so it runs in a thread of its own while this one sends
  // the stop.
  std::thread turn([&] {
    result = one("halvorn-browser_fail_first", R"({"times":100,"message":"connection refused"})");
  });
  (void)eventually([&] { return !sink_->of<AgentEvent::CapabilityEnabled>().empty(); },
                   std::chrono::seconds(4), std::chrono::milliseconds(2));
  // The event is sent before the pauses begin, so the cancel arrives while the call is waiting to
  // retry.
  cancel_.cancel();
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stop has its own text, so it is not mistaken for a browser that failed to start within the
  // budget.
  EXPECT_EQ(result, "MCP 工具执行失败: 用户已停止");
}

// ---- capability enabling ----

TEST_F(ToolStepTest, CapabilityCandidatesInSearchOrder) {
  const auto d = dir_ / "caps";
  std::filesystem::create_directories(d);
  // The capability's own subfolder comes before the folder itself, and in each the .exe name comes
  // before the plain one.
  EXPECT_THAT(capability_candidates(d, "pdf"),
              ElementsAre(d / "pdf" / "pdf.exe", d / "pdf" / "pdf", d / "pdf.exe", d / "pdf"));
  EXPECT_FALSE(find_capability_executable(d, "pdf"));
  // The files are added from a late candidate to the first, so each new one has to win over those
  // already there.
  std::ofstream(d / "pdf.exe") << "";
  EXPECT_EQ(find_capability_executable(d, "pdf"), d / "pdf.exe");
  std::filesystem::create_directories(d / "pdf");  // a folder counts as the fourth candidate
  EXPECT_EQ(find_capability_executable(d, "pdf"), d / "pdf.exe");
  std::ofstream(d / "pdf" / "pdf") << "";
  EXPECT_EQ(find_capability_executable(d, "pdf"), d / "pdf" / "pdf");
  std::ofstream(d / "pdf" / "pdf.exe") << "";
  EXPECT_EQ(find_capability_executable(d, "pdf"), d / "pdf" / "pdf.exe");
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d / "docs");
  // With nothing else present the bare folder is returned: the search asks only whether the path
  // exists, not whether it is a program.
  EXPECT_EQ(find_capability_executable(d, "docs"), d / "docs");
}

TEST_F(ToolStepTest, CapabilityFolderSetting) {
  {
    ScopedEnv env("FENWRIGHT_MCP_DIR", std::nullopt);
    auto folder = capability_folder();
    ASSERT_TRUE(folder);
    // Without the variable the folder is mcp beside the running program, so the test looks up its
    // own executable.
    EXPECT_EQ(*folder, std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mcp");
  }
  {
    ScopedEnv env("FENWRIGHT_MCP_DIR", "");
    EXPECT_EQ(capability_folder(), std::filesystem::path());
    EXPECT_EQ(capability_candidates(*capability_folder(), "pdf")[0],
              std::filesystem::path("pdf") / "pdf.exe");
  }
  {
    ScopedEnv env("FENWRIGHT_MCP_DIR", "/x/y");
    EXPECT_EQ(capability_folder(), std::filesystem::path("/x/y"));
  }
}

TEST_F(ToolStepTest, UnknownCapabilityListsTheCatalogue) {
  for (std::string args :
       {"{}", "not json", "[1]", R"({"capability":5})", R"({"capability":"PDF"})"}) {
    // Only a string is repeated in the answer. Broken JSON, a list or a number count as no name
    // given. PDF is repeated but still unknown, because ids are case-sensitive and the known one
    // is pdf.
    const std::string id = args.find("PDF") != std::string::npos ? "PDF" : "";
    EXPECT_EQ(enable_capability_tool(turn_of(CancelToken()), args),
              "未知的能力名「" + id + "」。可用能力：" + render_capability_list())
        << args;
  }
  // A wrong name is answered in text only; no download or enabling event reaches the user
  // interface.
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(ToolStepTest, CapabilityMissingThenStartedThenAlreadyOn) {
  log::CaptureSink logs;
  const auto folder = dir_ / "mcp";
  std::filesystem::create_directories(folder);
  ScopedEnv env("FENWRIGHT_MCP_DIR", folder.string());
  // The enabling code starts the program itself, so the test cannot add arguments as start_server
  // does. The fake server takes its name from the environment instead.
  ScopedEnv fake_args("FAKE_MCP_ARGS", "--name=pdf");
  const std::string args = R"({"capability":"pdf","reason":"合并"})";

  // Run twice to show that a missing program is not remembered: each attempt searches again and
  // sends its own event.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(enable_capability_tool(turn_of(CancelToken()), args),
              fmt::format(kNeedsDownload, "PDF 文档"));
  }
  EXPECT_EQ(sink_->of<AgentEvent::CapabilityNeedsDownload>().size(), 2u);
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 能力自启：pdf 的 exe 未找到（搜索目录: " +
                                                 folder.string() + "），需下载"));

  std::filesystem::create_directories(folder / "pdf");
  // The link becomes the second candidate, the plain name in the capability's own subfolder, so
  // the next attempt finds it without any other change.
  std::filesystem::create_symlink(fake_mcp_path(), folder / "pdf" / "pdf");
  EXPECT_EQ(enable_capability_tool(turn_of(CancelToken()), args),
            fmt::format(kCapabilityEnabled, "PDF 文档"));
  ASSERT_EQ(sink_->of<AgentEvent::CapabilityEnabled>().size(), 1u);
  EXPECT_EQ(sink_->of<AgentEvent::CapabilityEnabled>()[0].label, "PDF 文档");
  EXPECT_THAT(mcp_server_names(*runtime_->mcp_registry), ElementsAre("pdf"));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 能力自启：pdf MCP 注册成功"));
  // Its tools are now offered and callable.
  std::vector<ToolDefinition> defs;
  mcp_tools_to_definitions(*runtime_->mcp_registry, defs);
  ASSERT_FALSE(defs.empty());
  // The offered name already carries the server's prefix, the same form in which the model calls
  // it.
  EXPECT_EQ(defs[0].function.name, "pdf_echo");

  EXPECT_EQ(enable_capability_tool(turn_of(CancelToken()), args),
            "「PDF 文档」能力已经开启，相关工具现在可用，直接调用即可。");
  // Still one event: enabling a capability that is already on neither starts a second server nor
  // announces it again.
  EXPECT_EQ(sink_->of<AgentEvent::CapabilityEnabled>().size(), 1u);

  // A server whose output ended counts as not registered and starts anew.
  EXPECT_THAT(one("pdf_exit", "{}"), HasSubstr("失败"));
  (void)eventually([&] { return mcp_live_server_names(*runtime_->mcp_registry).empty(); },
                   std::chrono::seconds(10), std::chrono::milliseconds(5));
  EXPECT_EQ(enable_capability_tool(turn_of(CancelToken()), args),
            fmt::format(kCapabilityEnabled, "PDF 文档"));
  // A reply from the new server shows that the ended one was really replaced, not just reported as
  // enabled.
  EXPECT_THAT(one("pdf_echo", "{}"), HasSubstr(R"("server":"pdf")"));
}

TEST_F(ToolStepTest, CapabilityThatFailsToStart) {
  log::CaptureSink logs;
  const auto folder = dir_ / "mcp";
  std::filesystem::create_directories(folder);
  ScopedEnv env("FENWRIGHT_MCP_DIR", folder.string());
  // Makes the fake server exit instead of serving, so the program is found but the start fails.
  ScopedEnv fake_args("FAKE_MCP_ARGS", "--mode=exit");
  // Placed directly in the folder as docs.exe, the third candidate, so this start goes through the
  // flat layout.
  std::filesystem::create_symlink(fake_mcp_path(), folder / "docs.exe");
  const std::string answer = enable_capability_tool(turn_of(CancelToken()), R"({"capability":"docs"})");
  EXPECT_THAT(answer,
              HasSubstr("⚠️ 开启「Word 文档」能力失败：引擎启动失败："));
  EXPECT_THAT(answer, HasSubstr("。请把此情况告诉用户，改用其他方案。"));
  // A failed start leaves no entry under the name.
  EXPECT_TRUE(mcp_server_names(*runtime_->mcp_registry).empty());
  // Neither the enabled nor the download event is sent: the program exists, so a download would
  // not help, and the answer text tells the model to inform the user.
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 能力自启：docs MCP 注册失败: "));
}

}  // namespace
}  // namespace fw
