// The shell port's own rules: one answer per call, managed states by type,
// unknown commands rejected by the shell, events reach in-program listeners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell_port.h"

namespace corvane::shell {
namespace {

struct Answer {
  bool ok;
  json value;
};

TEST(ShellPort, ReplyAnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<Answer> answers;
  {
    Reply r([&](bool ok, json v) { answers.push_back({ok, std::move(v)}); });
    Reply copy = r;
    EXPECT_TRUE(copy.resolve(json{{"a", 1}}));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_TRUE(r.answered());
  }
  {
    Reply dropped([&](bool ok, json v) { answers.push_back({ok, std::move(v)}); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, (json{{"a", 1}}));
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].value, json(std::string(kReplyDropped)));
}

TEST(ShellPort, ManagedStatesAreKeptOnePerType) {
  struct A {
    int v;
  };
  struct B {};
  AppBuilder builder;
  EXPECT_TRUE(builder.manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(builder.manage(std::make_shared<A>(A{2})));
  auto app = App::make(std::move(builder));
  auto h = app->handle();
  ASSERT_TRUE(h.state<A>());
  EXPECT_EQ(h.state<A>()->v, 1);
  EXPECT_EQ(h.state<B>(), nullptr);
}

TEST(ShellPort, UnhandledCommandIsRejectedByTheShellNamingIt) {
  AppBuilder builder;
  builder.invoke_handler([](const AppHandle&, CommandCall& call) {
    if (call.name != "known") return false;
    call.reply.resolve(nullptr);
    return true;
  });
  auto app = App::make(std::move(builder));
  std::vector<Answer> answers;
  auto deliver = [&](bool ok, json v) { answers.push_back({ok, std::move(v)}); };
  app->deliver_command({"known", json(), Reply(deliver)});
  app->deliver_command({"Known", json(), Reply(deliver)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].value, json(command_not_found_text("Known")));
  EXPECT_NE(answers[1].value.get<std::string>().find("Known"), std::string::npos);
}

TEST(ShellPort, EmitWithoutHostFailsButStillReachesListeners) {
  auto app = App::make(AppBuilder{});
  auto h = app->handle();
  std::vector<std::string> seen;
  auto id = h.listen("agent-event", [&](std::string_view, std::string_view p) {
    seen.emplace_back(p);
  });
  EXPECT_FALSE(h.emit("agent-event", json{{"k", 1}}).has_value());
  EXPECT_FALSE(h.emit("other", json(1)).has_value());
  h.unlisten(id);
  EXPECT_FALSE(h.emit("agent-event", json(2)).has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"{\"k\":1}"});
}

}  // namespace
}  // namespace corvane::shell
