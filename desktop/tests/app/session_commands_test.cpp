/*
 * Drives the session commands by name through a headless host and checks both their JSON answers
 * and what they leave in the shared state. The fixture opens one event store in a temporary
 * folder, gives it to the agent runtime and registers the command dispatcher. Tests then write
 * rows straight into that store and read them back through the commands. The current session lives
 * in the state, not in the store, so tests inspect it there.
 */
#include "app/session_commands.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_loop/runtime.h"
#include "app/dispatcher.h"
#include "app_fixture.h"
#include "event_store/event_store.h"
#include "shell/headless_host.h"

namespace corvane::app {
namespace {

using testing::make_test_state;
using testing::TempDir;

class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fw::open_event_store(home_.path() / "events.db");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
    state_ = make_test_state(home_.path());
    // The runtime gets the same store the tests write to, so rows added directly are visible to
    // the commands.
    state_->runtime = fw::new_agent_runtime(store_);
    shell::AppBuilder b;
    b.manage(state_);
    b.invoke_handler(dispatch_command);
    host_ = shell::HeadlessHost::start(std::move(b));
  }
  void add_session(const std::string& id) {
    ASSERT_TRUE(fw::create_session(*store_, id, std::nullopt, "corvane-desktop", std::nullopt));
    // updated_at has millisecond steps: keep the order unambiguous.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // For calls that must succeed. A missing answer is recorded as a failure and gives null JSON, so
  // the optional is never dereferenced empty.
  json ok(const std::string& name, json args = json()) {
    auto a = host_->invoke(name, std::move(args));
    EXPECT_TRUE(a.has_value());
    if (!a) return json();
    EXPECT_TRUE(a->ok) << name << ": " << a->value;
    return a->value;
  }

  // Members are destroyed in reverse order: the host goes first and the folder holding events.db
  // last.
  TempDir home_;
  std::shared_ptr<fw::EventStore> store_;
  std::shared_ptr<DesktopState> state_;
  std::unique_ptr<shell::HeadlessHost> host_;
};

TEST_F(SessionCommandsTest, ListShowsTheTwentyLatestActiveSessionsWithPreviews) {
  EXPECT_EQ(fw::dump_json(ok("list_sessions")), R"({"sessions":[]})");
  for (int i = 0; i < 22; ++i) add_session(fmt::format("session-{:02}-abcdef", i));
  add_session("短id");
  add_session("会话标识符一二三四五");
  add_session("closed-but-newest");
  // Added last, this session would head the list if completed ones were not left out.
  ASSERT_TRUE(fw::set_session_status(*store_, "closed-but-newest", "completed"));
  auto list = ok("list_sessions")["sessions"];
  ASSERT_EQ(list.size(), 20u);
  // Only the start of the entry is compared, because the updated_at value differs on each run. The
  // preview is the first eight characters, not bytes, so multi-byte text is not cut inside a
  // character.
  EXPECT_EQ(fw::dump_json(list[0]).find(R"({"id":"会话标识符一二三四五","preview":"会话标识符一二三",)"), 0u)
      << list[0];
  EXPECT_EQ(list[1]["preview"], "短id");
  EXPECT_EQ(list[2]["id"], "session-21-abcdef");
  EXPECT_EQ(list[2]["preview"], "session-");
  EXPECT_TRUE(list[2]["updated_at"].is_number_integer());
  // Of 24 active sessions, the two added last take places 0 and 1, then session-21 down to
  // session-04 fill 2 to 19; session-00 to session-03 drop out.
  EXPECT_EQ(list[19]["id"], "session-04-abcdef");
  for (const auto& e : list) EXPECT_NE(e["id"], "closed-but-newest");
}

TEST_F(SessionCommandsTest, LoadGivesEveryMessageWithNullsAsEmptyTexts) {
  add_session("s1");
  const fw::NewMessage rows[] = {
      {.id = "m1", .session_id = "s1", .role = "user", .content = "hi"},
      {.id = "m2", .session_id = "s1", .role = "assistant", .content = std::nullopt,
       .tool_calls = R"([{"id":"c1"}])", .reasoning = "think"},
      {.id = "m3", .session_id = "s1", .role = "tool", .content = "result", .tool_call_id = "c1"},
  };
  for (const auto& r : rows) ASSERT_TRUE(fw::append_message(*store_, r));
  state_->current_session.set("other");
  EXPECT_EQ(fw::dump_json(ok("load_session", json{{"sid", "s1"}})),
            R"({"messages":[{"content":"hi","reasoning":"","role":"user"},)"
            R"({"content":"","reasoning":"think","role":"assistant"},)"
            R"({"content":"result","reasoning":"","role":"tool"}],"session_id":"s1"})");
  EXPECT_EQ(state_->current_session.get(), "other");  // loading does not switch
  // Unknown ids, even path-like ones, are no error here: the answer has no messages and repeats
  // the id.
  for (std::string sid : {"", "nobody", "../../etc"})
    EXPECT_EQ(ok("load_session", json{{"sid", sid}}), (json{{"messages", json::array()}, {"session_id", sid}}));
}

TEST_F(SessionCommandsTest, NewChatAndSwitchSetTheCurrentSession) {
  EXPECT_TRUE(ok("new_chat").is_null());
  // Clearing again when no session is current succeeds too.
  EXPECT_TRUE(ok("new_chat").is_null());
  EXPECT_FALSE(state_->current_session.get().has_value());
  // An id that is not stored is still taken.
  EXPECT_TRUE(ok("switch_session", json{{"sid", "not-stored_1"}}).is_null());
  EXPECT_EQ(state_->current_session.get(), "not-stored_1");
  // Only ids of the store's own form: the id names a transcript file later.
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", "a/b", "a b", "点", std::string(65, 'a'), "a\n"}) {
    auto a = host_->invoke("switch_session", json{{"sid", bad}});
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok) << bad;
    EXPECT_EQ(a->error(), kBadSessionId);
    // A refused id leaves the earlier choice in place.
    EXPECT_EQ(state_->current_session.get(), "not-stored_1");
  }
  EXPECT_TRUE(ok("new_chat").is_null());
  EXPECT_FALSE(state_->current_session.get().has_value());
}

// An exception thrown under the store lock makes later store operations fail, which gives both
// commands an error to pass on.
TEST_F(SessionCommandsTest, StoreFailuresPassThroughUnchanged) {
  (void)fw::run_under_store_lock(*store_, [] { throw std::runtime_error("disk gone"); });
  state_->current_session.set("keep");
  for (auto [name, args] : {std::pair{"list_sessions", json()}, {"load_session", json{{"sid", "s"}}}}) {
    auto a = host_->invoke(name, args);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok);
    EXPECT_TRUE(a->error().starts_with("DB 锁失败: ")) << a->error();
  }
  EXPECT_EQ(state_->current_session.get(), "keep");
}

}  // namespace
}  // namespace corvane::app
