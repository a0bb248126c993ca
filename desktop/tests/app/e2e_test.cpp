// End-to-end runs of the real program: a child process on an X server of its
// own, its home a temporary folder whose configuration points at the hosted
// service fake of this process. The built-in question runs a whole turn; a
// scenario script in the page chats in Chinese like a user would and reports
// what the page shows; screenshots are left for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/autotest.h"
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
using fw::testing::RecordedRequest;

// The desktop agent's system prompt, as every hosted turn must carry it.
constexpr std::string_view kSystemPrompt =
    "You are the Corvane assistant — an AI running on the open compute network, a decentralized grid of community GPUs. Be concise and direct.";

class EndToEnd : public ScenarioProgram {
 protected:
  void SetUp() override {
    ScenarioProgram::SetUp();
    hosted_.set_reply(HostedRoute::Models,
                      {.body = R"({"data":[{"id":"vane-lite","name":"Vane Lite","edge_class":"edge",)"
                               R"("pricing":{"cloud_in":120,"cloud_out":240,"edge_in":80,"edge_out":160}}]})"});
    hosted_.set_reply(HostedRoute::Balance, {.body = R"({"balance":1234})"});
    write_config(hosted_.api_base(), test_key());
  }

  // A streamed hosted answer in the given pieces, with its usage and billing.
  static HostedReply answer(const std::vector<std::string>& pieces) {
    FakeReply r;
    for (const auto& p : pieces) r.text(p);
    r.usage(40, 12, 0).billing("edge", 0.5, 1233.5).done();
    return {.content_type = "text/event-stream", .steps = r.steps()};
  }

  std::vector<RecordedRequest> chat_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : hosted_.requests())
      if (r.method == "POST" && r.path == "/v1/chat/completions") out.push_back(r);
    return out;
  }

  fs::path store_file() const { return app_dir() / kStoreFile; }

  fw::testing::FakeHostedService hosted_;
};

// The hosted chat request of a turn: the model, the desktop's system prompt,
// the user's text last (after the turn engine's note of the time), the key as
// a bearer token.
void expect_chat_request(const RecordedRequest& req, const std::string& question) {
  EXPECT_EQ(req.header("Authorization"), "Bearer " + Program::test_key());
  auto body = fw::parse_json(req.body);
  ASSERT_TRUE(body && body->is_object()) << req.body;
  EXPECT_EQ(body->value("model", ""), "vane-lite");
  const auto& msgs = (*body)["messages"];
  ASSERT_TRUE(msgs.is_array() && msgs.size() >= 2) << req.body;
  EXPECT_EQ(msgs.front().value("role", ""), "system");
  EXPECT_NE(msgs.front().value("content", "").find(kSystemPrompt), std::string::npos) << req.body;
  EXPECT_EQ(msgs.back().value("role", ""), "user");
  EXPECT_TRUE(msgs.back().value("content", "").ends_with(question)) << req.body;
}

TEST_F(EndToEnd, TheBuiltInQuestionRunsAWholeTurn) {
  const std::string asked(kAutotestQuestion);
  const std::string question = asked.substr(5, asked.size() - 7);  // inside ask('…')
  ASSERT_EQ(asked, "ask('" + question + "')");
  const std::vector<std::string> pieces = {"Corvane is an assistant ", "running on a grid ",
                                           "of community GPUs."};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  hosted_.set_reply(HostedRoute::Chat, answer(pieces));

  program_ = start_on_display(x_, {{"CORVANE_AUTOTEST", ""}}, fw::Stdio::Inherit);
  ASSERT_TRUE(program_);

  // The turn is over once its answer is stored.
  auto answered = [&] {
    auto rows = stored_messages(store_file());
    return std::ranges::any_of(rows, [&](auto& r) { return r.role == "assistant"; });
  };
  ASSERT_TRUE(eventually(answered, kLimit, kSlice)) << "no answer was stored";
  EXPECT_FALSE(program_->try_wait().has_value()) << "the program ended";

  // The store: one session, the question and the fake's answer in it.
  auto sessions = stored_sessions(store_file());
  ASSERT_EQ(sessions.size(), 1u);
  const std::string sid = sessions[0];
  auto rows = stored_messages(store_file());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session_id, sid);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, question);
  EXPECT_EQ(rows[1].session_id, sid);
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].content, whole);

  // The transcript: the turn started with the question, its text pieces, its end.
  const fs::path file = app_dir() / "transcripts" / (sid + ".jsonl");
  ASSERT_TRUE(eventually(
      [&] {
        auto lines = transcript(file);
        return !lines.empty() && lines.back().value("type", "") == "turn_complete";
      },
      kLimit, kSlice))
      << read_file(file);
  std::string text;
  bool started = false;
  for (const auto& line : transcript(file)) {
    EXPECT_EQ(line.value("sessionId", ""), sid);
    auto data = fw::parse_json(line.value("data", ""));
    ASSERT_TRUE(data) << line.dump();
    if (line.value("type", "") == "turn_started") {
      started = true;
      EXPECT_EQ(data->value("input", ""), question);
    }
    if (line.value("type", "") == "text") text += data->value("content", "");
  }
  EXPECT_TRUE(started) << read_file(file);
  EXPECT_EQ(text, whole);

  // The request log: one chat request for the turn.
  auto chats = chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  expect_chat_request(chats[0], question);
}

TEST_F(EndToEnd, AScenarioChatsInChineseAndThePageShowsIt) {
  const std::string message = "你好！请用一句话介绍开放算力网络。";
  const std::vector<std::string> pieces = {"开放算力网络", "由社区的 GPU 组成，", "按需为你回答问题。"};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  hosted_.set_reply(HostedRoute::Chat, answer(pieces));
  ASSERT_TRUE(start_scenario("e2e_chat.js"));
  // The answer as it streamed in, with its summary line, for a person to look at.
  auto answered = report("answered");
  ASSERT_TRUE(answered);
  const auto& box = (*answered)["selector"];
  // Inside the selector's border and rounded corners.
  const Area inner{box.value("x", 0) + 3, box.value("y", 0) + 3, box.value("w", 0) - 6,
                   box.value("h", 0) - 6};
  auto selector = screenshot(x_.display(), "e2e-chat.png", inner);
  collector_.go();
  // The model selector is drawn dark, as the header around it, so its light
  // text can be read (the web view's own light drop-down would hide it).
  ASSERT_TRUE(selector) << answered->dump();
  const double luminance = 0.2126 * (*selector)[0] + 0.7152 * (*selector)[1] +
                           0.0722 * (*selector)[2];
  EXPECT_LT(luminance, 100.0) << answered->dump();
  auto state = report("state");
  ASSERT_TRUE(state);
  const json& s = *state;
  SCOPED_TRACE(s.dump(2));

  // A stored key: no setup overlay.
  EXPECT_EQ(s["setupOpen"], false);
  // The conversation as it streamed: the message, the answer, the summary
  // line with the hosted charge and tier; no error line.
  const auto& live = s["live"];
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]["cls"], "msg user");
  EXPECT_EQ(live[0]["text"], message);
  EXPECT_EQ(live[1]["cls"], "msg assistant");
  EXPECT_EQ(live[1]["text"], whole);
  const std::string meta = live[1]["meta"].get<std::string>();
  EXPECT_TRUE(meta.starts_with("corvane · 52 tokens · ")) << meta;
  EXPECT_TRUE(meta.ends_with("s · 0.5 credits · edge")) << meta;
  // The balance chip, refreshed after the charged turn.
  EXPECT_EQ(s["balance"], "1234 credits · $12.34");

  // The selector: the local catalogue (nothing downloaded, so none can be
  // picked), the hosted model with its prices, selected.
  const auto& models = s["models"];
  EXPECT_EQ(models["value"], "vane-lite");
  ASSERT_EQ(models["groups"].size(), 2u);
  EXPECT_EQ(models["groups"][0]["label"], "⌂ local · your machine · free");
  EXPECT_FALSE(models["groups"][0]["options"].empty());
  for (const auto& o : models["groups"][0]["options"]) {
    EXPECT_TRUE(o["value"].get<std::string>().starts_with("local:")) << o.dump();
    EXPECT_EQ(o["disabled"], true) << o.dump();
  }
  EXPECT_EQ(models["groups"][1]["label"], "◈ cloud · corvane network · credits");
  ASSERT_EQ(models["groups"][1]["options"].size(), 1u);
  EXPECT_EQ(models["groups"][1]["options"][0]["value"], "vane-lite");
  EXPECT_EQ(models["groups"][1]["options"][0]["text"], "vane-lite · ¢3.60/¢2.40 · edge");

  // The session list after "new chat": the one stored session, by its id;
  // opening it shows the conversation again from the store.
  auto sessions = stored_sessions(store_file());
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(s["sessions"].size(), 1u);
  EXPECT_EQ(s["sessions"][0]["title"], sessions[0]);
  EXPECT_EQ(s["sessions"][0]["text"], sessions[0].substr(0, 8));
  EXPECT_EQ(s["resumedSessions"][0]["active"], true);
  const auto& resumed = s["resumed"];
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0]["text"], message);
  EXPECT_EQ(resumed[1]["cls"], "msg assistant");
  EXPECT_EQ(resumed[1]["text"], whole);

  auto chats = chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  expect_chat_request(chats[0], message);

  // The conversation opened from the session list.
  screenshot(x_.display(), "e2e-session.png");
}

}  // namespace
}  // namespace corvane::app
