// The shell port's own rules: one answer per call, managed states by type,
// unknown commands rejected by the shell, events reach in-program listeners.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/shell_port.h"

namespace corvane::shell {
namespace {

// Checks the shell port without a window by building an App from an AppBuilder, delivering
// commands or events straight to it and collecting what comes back. Each callback appends to a
// local vector, so the vector's size shows how many answers or events arrived and its order shows
// which came first. The checks read these vectors straight after each call, so they rely on
// delivery happening before the call returns.
struct Answer {
  bool ok;
  json value;
};

TEST(ShellPort, ReplyAnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<Answer> answers;
  {
    Reply r([&](bool ok, json v) { answers.push_back({ok, std::move(v)}); });
    // Both handles share one answer: resolving through the copy makes the later reject on r return
    // false.
    Reply copy = r;
    EXPECT_TRUE(copy.resolve(json{{"a", 1}}));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_TRUE(r.answered());
  }
  {
    Reply dropped([&](bool ok, json v) { answers.push_back({ok, std::move(v)}); });
  }
  // One answer comes from each block. The refused "late" and the end of the two answered handles
  // add nothing.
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
  // A second value of the same type is refused and does not replace the first, so v below is still
  // 1, not 2.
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
    // Returning false with the reply untouched leaves the answer to the shell. The match is
    // case-sensitive, so "Known" takes this path.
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
  // The check above compares with the helper's own text, so this one makes sure that text names
  // the command.
  EXPECT_NE(answers[1].value.get<std::string>().find("Known"), std::string::npos);
}

TEST(ShellPort, CallsStillOpenWhenTheWindowClosesAreRejectedWithAText) {
  // Only the window's end (a close request, or the window gone without
  // one) answers what is still open; an answer given before stays.
  for (const auto kind : {WindowEventKind::CloseRequested, WindowEventKind::Destroyed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<Reply> kept;
    AppBuilder builder;
    builder.invoke_handler([&](const AppHandle&, CommandCall& call) {
      if (call.name == "now") call.reply.resolve(json(1));
      // The kept copy holds "later" open after the handler returns. Without it the dropped reply
      // would be rejected at once, and the count before the close would be 2.
      kept.push_back(call.reply);
      return true;
    });
    auto app = App::make(std::move(builder));
    std::vector<std::pair<std::string, Answer>> answers;
    auto probe = [&](std::string name) {
      // name is captured by value because the callback outlives probe's parameter.
      return Reply([&answers, name](bool ok, json v) {
        answers.push_back({name, {ok, std::move(v)}});
      });
    };
    app->deliver_command({"now", json(), probe("now")});
    app->deliver_command({"later", json(), probe("later")});
    app->window_event(kMainWindow, {WindowEventKind::Focused});
    ASSERT_EQ(answers.size(), 1u);
    app->window_event(kMainWindow, {kind});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, "later");
    EXPECT_FALSE(answers[1].second.ok);
    EXPECT_EQ(answers[1].second.value, json(std::string(kWindowClosed)));
    // Index 1 is "later", as the handler stores replies in delivery order.
    EXPECT_FALSE(kept[1].resolve(json(2))) << "the close answered it";
    kept.clear();
    EXPECT_EQ(answers.size(), 2u);
  }
}

TEST(ShellPort, EmitWithoutHostFailsButStillReachesListeners) {
  auto app = App::make(AppBuilder{});
  auto h = app->handle();
  std::vector<std::string> seen;
  auto id = h.listen("agent-event", [&](std::string_view, std::string_view p) {
    // Stores an owning copy, since the view need not outlast the callback.
    seen.emplace_back(p);
  });
  EXPECT_FALSE(h.emit("agent-event", json{{"k", 1}}).has_value());
  EXPECT_FALSE(h.emit("other", json(1)).has_value());
  h.unlisten(id);
  EXPECT_FALSE(h.emit("agent-event", json(2)).has_value());
  // Only the first emit is seen: "other" has no listener here, and the last comes after unlisten.
  EXPECT_EQ(seen, std::vector<std::string>{"{\"k\":1}"});
}

}  // namespace
}  // namespace corvane::shell
