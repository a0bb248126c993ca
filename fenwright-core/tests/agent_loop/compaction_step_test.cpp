/*
 * Checks the step that shortens a long message list before a model request. The first tests take
 * the transcript and the fixed prompt alone; the fixture's tests then run compact_step against a
 * fake model server and look at the request sent, the new list, the notices, the logs and
 * STATE.md. Two kinds of failure are kept apart: a summary stream that breaks still compacts with
 * a fallback text, while a refused or stopped request leaves the list as it was. The last test
 * runs a whole turn and shows that the stored messages stay complete.
 */
#include "agent_loop/compaction_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_loop/loop_helpers.h"
#include "base/log.h"
#include "compaction/measures.h"
#include "testing/cancel_after.h"
#include "testing/read_file.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using turn_testing::FakeReply;
using turn_testing::TurnFixture;

ChatMessage msg(MessageRole role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A system message and `users` exchanges of a user message and an answer.
std::vector<ChatMessage> conversation(int users) {
  // The list has 1 + 2 * users messages: question i is at index 1 + 2i and its answer right after
  // it. The counts below rest on this, such as 41 for 20 users and 21 for 10.
  std::vector<ChatMessage> out{msg(MessageRole::System, "系统提示")};
  for (int i = 0; i < users; ++i) {
    out.push_back(msg(MessageRole::User, "问题" + std::to_string(i)));
    out.push_back(msg(MessageRole::Assistant, "回答" + std::to_string(i)));
  }
  return out;
}

using fw::testing::read_file;

TEST(CompactionTranscript, LabelsContentAndToolCalls) {
  ChatMessage assistant = msg(MessageRole::Assistant, "我看看");
  assistant.tool_calls =
      std::vector<ToolCall>{ToolCall{"c1", "function", {"read", R"({"path":"a"})"}}};
  ChatMessage silent;
  silent.role = MessageRole::Assistant;  // no content: only its calls
  silent.tool_calls = std::vector<ToolCall>{ToolCall{"c2", "function", {"bash", "{}"}}};
  const std::vector<ChatMessage> ms{msg(MessageRole::User, "问"), assistant,
                                    msg(MessageRole::Tool, "结果"), silent};
  // The transcript is built from pointers, so `ms` has to stay alive and unchanged until the
  // comparison is done.
  std::vector<const ChatMessage*> refs;
  for (const auto& m : ms) refs.push_back(&m);
  // A message with both content and calls gives two lines, content first; one without content
  // gives only its call line, with no empty answer line.
  EXPECT_EQ(compaction_transcript(refs),
            "[用户]: 问\n[助手]: 我看看\n[工具调用]: read({\"path\":\"a\"})\n[工具结果]: 结果\n"
            "[工具调用]: bash({})\n");
}

TEST(CompactionTranscript, LongTranscriptIsCutBeforeASplitCharacter) {
  // "[用户]: " is 10 bytes; 49,988 ASCII bytes put "中" on bytes 49,999 to
  // 50,001 of a 50,002-byte transcript.
  const ChatMessage m = msg(MessageRole::User, std::string(49'988, 'a') + "中");
  const ChatMessage* refs[] = {&m};
  const std::string full = "[用户]: " + *m.content + "\n";
  ASSERT_EQ(full.size(), 50'002u);
  // A cut at 50,000 would fall inside "中", so the text ends before it: 10 + 49,988 = 49,998 bytes,
  // followed by the notice.
  EXPECT_EQ(compaction_transcript(refs),
            full.substr(0, 49'998) + "\n…（历史过长已截断，以上为较早部分）");
  // At the limit nothing is cut.
  const ChatMessage exact = msg(MessageRole::User, std::string(49'989, 'a'));
  const ChatMessage* exact_refs[] = {&exact};
  // 10 bytes of label, 49,989 of content and the line end make exactly 50,000.
  EXPECT_EQ(compaction_transcript(exact_refs).size(), 50'000u);
}

TEST(CompactionPrompt, IsTheFixedText) {
  // The size is in bytes, so any edit of the prompt that changes its length must change this
  // number too.
  EXPECT_EQ(kSummaryPrompt.size(), 1106u);
  EXPECT_TRUE(kSummaryPrompt.starts_with("你是对话压缩助手。"));
  EXPECT_FALSE(kSummaryPrompt.ends_with("\n"));
}

// Sets up a turn whose context window is so small that the step is triggered, with the fake server
// as its model endpoint. Tests queue the server's replies first, then call compact() and inspect
// the list they passed in.
class CompactionStepTest : public TurnFixture {
 protected:
  void SetUp() override {
    // Has to run first: the lines after it change objects the base fixture holds.
    TurnFixture::SetUp();
    // Any conversation of a few messages is over the trigger.
    runtime_->settings.context_window = 100;
    // This text is expected again in STATE.md as the current task.
    request_.input = "继续整理文档";
    request_.work_dir = (dir_ / "work").string();
    // The default for each test; the test of a stop points it at a listener of its own.
    endpoint_ = server_->base_url();
  }
  // The step as a turn takes it (of the model "deepseek-v4-pro", at
  // endpoint_ with the fixture's key "sk-test"), with the list's size
  // estimated here.
  void compact(std::vector<ChatMessage>& messages) {
    // The turn is built anew at each call, so a test may replace cancel_ or endpoint_ between two
    // calls.
    TurnContext turn = turn_of(cancel_);
    turn.request.base_url = endpoint_;
    // The list is replaced only when the step returns one. Otherwise the caller's messages stay
    // untouched, which is what the failure tests check.
    if (auto compacted =
            compact_step(turn, "deepseek-v4-pro", messages, list_size_estimate(messages))) {
      messages = std::move(*compacted);
    }
  }
  std::filesystem::path state_file() { return dir_ / "work" / "STATE.md"; }
  std::string endpoint_;
  CancelToken cancel_;
};

TEST_F(CompactionStepTest, SummarisesEverythingBeforeTheEighthLastUserMessage) {
  log::CaptureSink logs;
  FakeReply r;
  // The expected summary is "摘要正文": the two text pieces joined, without the reasoning before them
  // or the text that follows the finish.
  r.reasoning("想").text("摘要").text("正文").finish("stop").text("之后的不算").done();
  server_->enqueue(std::move(r));
  auto messages = conversation(20);
  const auto original = messages;
  compact(messages);

  // The summary request: the fixed prompt and the transcript of the older part.
  ASSERT_EQ(server_->request_count(), 1u);
  const json body = request_body(0);
  EXPECT_EQ(body["model"], "deepseek-v4-pro");
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], kSummaryPrompt);
  std::vector<const ChatMessage*> older;
  // Of questions 0 to 19 the last eight are 12 to 19, so questions 0 to 11 and their answers, at
  // indexes 1 to 24, are the older part. The system message at index 0 is left out.
  for (std::size_t i = 1; i <= 24; ++i) older.push_back(&original[i]);  // 12 exchanges
  EXPECT_EQ(body["messages"][1]["content"], compaction_transcript(older));

  // System message, summary, then the last 8 user messages and what follows.
  ASSERT_EQ(messages.size(), 2u + 16u);
  EXPECT_EQ(messages[0].content, "系统提示");
  EXPECT_EQ(messages[1].role, MessageRole::User);
  EXPECT_EQ(messages[1].content,
            "【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n摘要正文");
  EXPECT_EQ(messages[2].content, "问题12");
  EXPECT_EQ(messages.back().content, "回答19");

  EXPECT_THAT(sink_->texts(),
              ElementsAre(std::string(kCompactionStartNotice), std::string(kCompactionDoneNotice)));
  const std::string state = read_file(state_file());
  EXPECT_THAT(state,
              HasSubstr("## 当前任务\n继续整理文档\n\n## 之前对话的关键信息（已压缩）\n摘要正文"));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 触发上下文压缩（41 条消息超阈值）"));
  // 41 messages less the 24 older ones, plus the summary, make 18. The summary's length is counted
  // in characters: 4, not 12 bytes.
  EXPECT_TRUE(logs.contains(
      log::kCompaction,
      "[compaction] 压缩完成：41 条 → 18 条（早期24条压缩为摘要4字，保留最近16条原文）"));
}

TEST_F(CompactionStepTest, BrokenSummaryStreamUsesTheFallbackSummary) {
  log::CaptureSink logs;
  FakeReply r;
  // The connection drops after some text has arrived. That partial text is not used: the fallback
  // sentence takes its place, and the compaction still completes.
  r.text("写到一半").drop();
  server_->enqueue(std::move(r));
  auto messages = conversation(10);
  compact(messages);
  // Ten exchanges leave two older ones to replace, so the list goes from 21 messages to 18.
  ASSERT_EQ(messages.size(), 2u + 16u);
  EXPECT_EQ(messages[1].content,
            "【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n"
            "（摘要生成失败，使用最后几条消息作为上下文）");
  EXPECT_TRUE(logs.contains(log::kCompaction, "[compaction] 摘要生成出错: "));
  EXPECT_EQ(sink_->texts().back(), kCompactionDoneNotice);
}

TEST_F(CompactionStepTest, RefusedSummaryRequestKeepsTheFullList) {
  log::CaptureSink logs;
  // An error status, unlike a stream that breaks midway, makes the whole step fail: the start
  // notice has no done notice after it, and no STATE.md is written.
  server_->enqueue(FakeReply::error(503, "busy"));
  auto messages = conversation(10);
  compact(messages);
  EXPECT_EQ(messages.size(), 21u);
  EXPECT_EQ(messages[1].content, "问题0");
  EXPECT_THAT(sink_->texts(), ElementsAre(std::string(kCompactionStartNotice)));
  EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 上下文压缩失败: "));
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(CompactionStepTest, AStopEndsTheSummaryRequestAndKeepsTheFullList) {
  // A listener that never answers (the kernel accepts for it), and a reply
  // whose body stalls after its head.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  // The port stays zero, so bind picks a free one, and getsockname below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections complete in the backlog although accept is never called, so the client connects
  // and then waits for a head that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string no_head = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string what;
    bool stalled_body;
  };
  for (const Case& c : {Case{"waiting for the head", false}, Case{"reading the body", true}}) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    // Each case needs a fresh token, as the one before has been stopped.
    cancel_ = CancelToken();
    if (c.stalled_body) {
      FakeReply r;
      // The stall is far longer than the 5 s allowed below, so a pass means that the stop ended
      // the read.
      r.text("写到").stall(std::chrono::seconds(30));
      server_->enqueue(std::move(r));
      endpoint_ = server_->base_url();
    } else {
      endpoint_ = no_head;
    }
    testing::CancelAfter stopper(cancel_, std::chrono::milliseconds(300));
    auto messages = conversation(10);
    const auto start = std::chrono::steady_clock::now();
    compact(messages);
    stopper.join();
    // The request's own limit is 20 s here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A stop counts as a failed compaction, not as a broken summary: all 1 + 2 * 10 messages
    // remain and no fallback text appears.
    EXPECT_EQ(messages.size(), 21u);
    EXPECT_TRUE(logs.contains(log::kAgentLoop, "[agent] 上下文压缩失败: 用户已停止"));
    EXPECT_FALSE(std::filesystem::exists(state_file()));
  }
  ::close(silent);
}

TEST_F(CompactionStepTest, ShortListsAreKeptWithoutARequest) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
  };
  // The first list is short but has a long text; the second has four messages, none of them other
  // than a system message.
  const std::vector<Case> cases = {
      {"three messages",
       {msg(MessageRole::System, "s"), msg(MessageRole::User, std::string(500, 'x')),
        msg(MessageRole::Assistant, "a")}},
      {"only system messages",
       {msg(MessageRole::System, "s1"), msg(MessageRole::System, "s2"),
        msg(MessageRole::System, "s3"), msg(MessageRole::System, "s4")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture for each case, so that requests, notices and STATE.md from the case
    // before are not counted again.
    TearDown();
    SetUp();
    auto messages = c.messages;
    compact(messages);
    EXPECT_EQ(server_->request_count(), 0u);
    ASSERT_EQ(messages.size(), c.messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].content, c.messages[i].content);
    }
    // Both notices are sent although the list stays the same, because the step ends normally.
    EXPECT_THAT(sink_->texts(), ElementsAre(std::string(kCompactionStartNotice),
                                            std::string(kCompactionDoneNotice)));
    // STATE.md gets an empty summary section.
    EXPECT_TRUE(read_file(state_file()).find("## 之前对话的关键信息（已压缩）\n") !=
                std::string::npos);
  }
}

TEST_F(CompactionStepTest, FewerThanEightUserMessagesSummariseNothingAndGrowByOne) {
  FakeReply r;
  r.text("空").finish("stop").done();
  server_->enqueue(std::move(r));
  auto messages = conversation(5);
  compact(messages);
  // With only five user messages all of them are kept, so the older part is empty; the request is
  // sent all the same.
  EXPECT_EQ(request_body(0)["messages"][1]["content"], "");
  // The 11 messages gain the summary at index 1, which moves the first question to index 2.
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[2].content, "问题0");
}

TEST_F(CompactionStepTest, BelowTheTriggerNothingHappens) {
  // With a window this large the same 41 messages stay under the trigger, so not even the start
  // notice is sent.
  runtime_->settings.context_window = 1'000'000;
  auto messages = conversation(20);
  compact(messages);
  EXPECT_EQ(messages.size(), 41u);
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(CompactionStepTest, TurnCompactsEachRequestButNeverTheStore) {
  // Nine stored exchanges are more than the eight user messages kept word for word, so there is
  // something to summarise.
  for (int i = 0; i < 9; ++i) {
    const std::string question = "旧问题" + std::to_string(i);
    const std::string id1 = new_uuid_v4(), id2 = new_uuid_v4();
    ASSERT_TRUE(append_message(
        *store_,
        NewMessage{.id = id1, .session_id = "sess-1", .role = "user", .content = question}));
    ASSERT_TRUE(append_message(
        *store_,
        NewMessage{.id = id2, .session_id = "sess-1", .role = "assistant", .content = "旧回答"}));
  }
  FakeReply summary;
  summary.text("早先问了旧问题0").finish("stop").done();
  // The order of the queue matters: the summary request takes the first reply, the turn's own
  // request the second.
  server_->enqueue(std::move(summary));
  server_->enqueue(answer("好的"));
  ASSERT_TRUE(run_turn());
  ASSERT_EQ(server_->request_count(), 2u);
  EXPECT_EQ(request_body(0)["reasoning_effort"], "low");  // the summary request comes first
  // Index 0 is the system message, so the summary is expected at 1.
  const json step = request_body(1)["messages"];
  EXPECT_THAT(step[1]["content"].get<std::string>(), HasSubstr("早先问了旧问题0"));
  // Nine exchanges make 18 messages; the other two are this turn's question and answer.
  EXPECT_EQ(messages().size(), 18u + 2u);  // the store keeps every message
  // The summary request is not the turn's: one model request, no usage row.
  EXPECT_EQ(turn_usage()->model_requests, 1);
}

}  // namespace
}  // namespace fw
