/*
 * Tests how a page's command becomes a reply: the name is looked up, arguments are read from the
 * payload, managed states are found and the body runs inline or in a task. The tests mostly go
 * through a headless host whose invoke handler is dispatch_command; the timing test calls
 * dispatch_command itself with a probe as the reply. The fixture keeps a pointer to the state it
 * hands the host, so a test can read it afterwards to see whether a body ran.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include "app/desktop_state.h"
#include "app_fixture.h"
#include "shell/headless_host.h"

namespace corvane::app {
namespace {

using shell::HeadlessHost;
using testing::make_test_state;
using testing::ReplyProbe;
using testing::TempDir;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_test_state(home_.path());
    shell::AppBuilder b;
    // State and handler are both registered before start, which takes the builder over.
    b.manage(state_);
    b.invoke_handler(dispatch_command);
    host_ = HeadlessHost::start(std::move(b));
  }
  // Members are destroyed in reverse order: the host ends first, then this pointer to the state
  // goes, and the folder the state was made on goes last.
  TempDir home_;
  std::shared_ptr<DesktopState> state_;
  std::unique_ptr<HeadlessHost> host_;
};

TEST_F(DispatcherTest, NamesMatchWholeAndCaseSensitively) {
  for (const auto& c : kCommands) {
    auto i = find_command(c.name);
    ASSERT_TRUE(i.has_value()) << c.name;
    EXPECT_EQ(kCommands[*i].name, c.name);
  }
  using namespace std::string_literals;
  // The s suffix keeps the length: "get_config\0"s has 11 characters, while a plain literal would
  // stop at the NUL and become the valid name get_config.
  for (std::string name : {"Get_config"s, "get_config "s, " get_config"s, "get_confi"s,
                           "get_configx"s, "GET_CONFIG"s, ""s, "get_config\0"s}) {
    EXPECT_FALSE(find_command(name).has_value()) << name;
    auto a = host_->invoke(name);
    // The optional tells whether an answer came at all; ok tells whether the command succeeded.
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->error(), shell::command_not_found_text(name));
  }
  auto a = host_->invoke("get_config");
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value["model"], "vane-lite");
}

TEST_F(DispatcherTest, AnInlineCommandAnswersBeforeTheDispatcherReturnsATaskOneFromItsTask) {
  // An inline command has answered when the dispatcher returns.
  ReplyProbe probe;
  shell::CommandCall call{.name = "set_model", .payload = json{{"model", "m1"}}, .reply = probe.reply()};
  ASSERT_TRUE(dispatch_command(host_->app(), call));
  // Read without waiting, so a reply sent later would leave the count at 0; exactly 1 also rules
  // out a second reply by now.
  EXPECT_EQ(probe.count(), 1u);
  EXPECT_EQ(state_->model.get(), "m1");
  // A task command answers from its task.
  ReplyProbe task_probe;
  shell::CommandCall task{.name = "new_chat", .payload = json(), .reply = task_probe.reply()};
  // Set beforehand so that the empty session at the end proves the task's body ran.
  state_->current_session.set("s1");
  ASSERT_TRUE(dispatch_command(host_->app(), task));
  // The session may be read only after this wait, since the task can still be running when the
  // dispatcher returns.
  auto answer = task_probe.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_TRUE(answer->value.is_null());
  EXPECT_FALSE(state_->current_session.get().has_value());
}

TEST_F(DispatcherTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  struct Case {
    std::variant<json, std::string> payload;  // a string: raw bytes
    std::string reason_part;
  };
  // A null payload and an empty object both count as a missing key, but a key holding null is
  // present with the wrong type.
  const Case cases[] = {
      {json(), "missing required key model"},
      {json::object(), "missing required key model"},
      {json{{"other", "x"}}, "missing required key model"},
      {json{{"model", nullptr}}, "invalid type: null, expected a string"},
      {json{{"model", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"model", json::array()}}, "invalid type: sequence, expected a string"},
      {json::array({"m"}), "expected a map"},
      {std::string("model=m"), "raw bytes"},
  };
  for (const auto& c : cases) {
    auto a = std::holds_alternative<json>(c.payload)
                 ? host_->invoke("set_model", std::get<json>(c.payload))
                 : host_->invoke_raw("set_model", std::get<std::string>(c.payload));
    ASSERT_TRUE(a.has_value());
    ASSERT_FALSE(a->ok);
    EXPECT_NE(a->error().find("`model`"), std::string::npos) << a->error();
    EXPECT_NE(a->error().find("set_model"), std::string::npos) << a->error();
    EXPECT_NE(a->error().find(c.reason_part), std::string::npos) << a->error();
    // The model starts as vane-lite, so finding it unchanged after each refusal shows the body did
    // not run.
    EXPECT_EQ(state_->model.get(), "vane-lite");
  }
  // Keys no parameter names are ignored.
  auto ok = host_->invoke("set_model", json{{"model", "m2"}, {"extra", 1}});
  ASSERT_TRUE(ok && ok->ok);
  EXPECT_EQ(state_->model.get(), "m2");
}

TEST_F(DispatcherTest, TheFirstFailingArgumentIsNamedAndNothingChanges) {
  // The empty apiKey is still a string; the absent baseUrl is what the error must name.
  auto a = host_->invoke("add_custom_provider", json{{"name", "n"}, {"apiKey", ""}, {"model", "m"}});
  ASSERT_TRUE(a && !a->ok);
  EXPECT_EQ(a->error(), shell::invalid_args_text("add_custom_provider", "baseUrl",
                                                 "command add_custom_provider missing required key baseUrl"));
  // Both given values have the wrong type, and the error must name the first, name.
  auto b = host_->invoke("add_custom_provider", json{{"name", 1}, {"baseUrl", 2}});
  ASSERT_TRUE(b && !b->ok);
  EXPECT_NE(b->error().find("`name`"), std::string::npos) << b->error();
  EXPECT_TRUE(state_->custom_providers.get().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvane"));

  // A text is not a number, and the order request is never made.
  auto t = host_->invoke("topup_create", json{{"amountUsd", "12"}});
  ASSERT_TRUE(t && !t->ok);
  EXPECT_NE(t->error().find("`amountUsd`"), std::string::npos) << t->error();
  EXPECT_NE(t->error().find("expected a number"), std::string::npos) << t->error();

  // A body's own error text reaches the page unchanged.
  auto k = host_->invoke("save_api_key", json{{"key", "nope"}});
  ASSERT_TRUE(k && !k->ok);
  EXPECT_EQ(k->error(), "key 应以 cvn- 开头(在 www.corvane.test/app/keys 创建)");
}

TEST(DispatcherStates, MissingStatesAreNamed) {
  shell::AppBuilder b;
  b.invoke_handler(dispatch_command);
  auto host = HeadlessHost::start(std::move(b));
  // Each command is paired with the name of its state parameter, which the error must carry:
  // node_stop gives st, get_config gives state.
  const std::pair<std::string, std::string> cases[] = {
      {"get_config", "state"}, {"new_chat", "state"}, {"node_stop", "st"},
      {"node_start", "st"},    {"agent_run", "state"}};
  for (const auto& [cmd, param] : cases) {
    // One payload serves all the commands, so that the missing state, not a missing argument, is
    // what gets reported.
    auto a = host->invoke(cmd, json{{"message", "m"}, {"modelId", "x"}});
    ASSERT_TRUE(a && !a->ok) << cmd;
    EXPECT_EQ(a->error(), shell::state_not_managed_text(cmd, param));
  }
}

}  // namespace
}  // namespace corvane::app
