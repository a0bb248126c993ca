// The kept history of a running turn against the rebuild from the store it
// replaces: on randomised stored histories, and on whole randomised turns
// (tool steps, blocked repeats, nudges, compaction, plan-first switches),
// where every model request is compared with the one rebuilt from the store
// at the moment it arrives.
#include "agent_loop/turn_history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent_loop/compaction_step.h"
#include "agent_loop/text_checks.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "compaction/measures.h"
#include "turn_fixture.h"

namespace fw {
namespace {

using turn_testing::FakeReply;
using turn_testing::RecordingSink;
using turn_testing::TurnFixture;

constexpr std::int64_t kNow = 1'700'000'000'000;  // the wall clock of these tests

std::string body_of(const std::vector<ChatMessage>& messages) {
  return dump_json(chat_messages_to_json(messages));
}

// Chinese text without repeats, so no reply guard takes it for a loop.
std::string varied(std::mt19937& rng, std::size_t chars) {
  std::uniform_int_distribution<int> pick(0x4E00, 0x9FA5);
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) utf8::append_char(out, static_cast<char32_t>(pick(rng)));
  return out;
}

// A random stored message: every role, tool calls that parse and that do
// not, answers for calls that exist and for calls that do not.
StoredMessage random_stored(std::mt19937& rng, int& next_call) {
  std::uniform_int_distribution<int> kind(0, 9);
  StoredMessage m;
  switch (kind(rng)) {
    case 0:
    case 1:
      m.role = "user";
      m.content = varied(rng, 1 + rng() % 30);
      break;
    case 2:
      m.role = "assistant";
      m.content = varied(rng, 1 + rng() % 30);
      m.reasoning = "想";
      break;
    case 3:
    case 4: {
      m.role = "assistant";
      if (rng() % 2) m.content = "先查一下";
      json calls = json::array();
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) {
        calls.push_back({{"function", {{"arguments", R"({"path":"a"})"}, {"name", "read"}}},
                         {"id", "call_" + std::to_string(next_call++)},
                         {"type", "function"}});
      }
      m.tool_calls = rng() % 8 == 0 ? std::string("[not json") : dump_json(calls);
      break;
    }
    case 5:
    case 6:
    case 7:
      // Mostly an answer to one of the latest calls, sometimes a stray one.
      m.role = "tool";
      m.content = varied(rng, 1 + rng() % 20);
      if (rng() % 6 != 0) {
        m.tool_call_id = "call_" + std::to_string(next_call - 1 - static_cast<int>(rng() % 3));
      }
      break;
    case 8:
      m.role = "system";
      m.content = "旧的系统消息";
      break;
    default:
      m.role = "assistant";  // content absent
      break;
  }
  return m;
}

TEST(TurnHistory, FollowsTheWholeConversionMessageByMessage) {
  clock::ScopedWallClock wall([] { return kNow; });
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    int next_call = 0;
    std::vector<StoredMessage> stored;
    TurnHistory history;
    // The kept history was loaded empty: everything comes through add().
    const std::size_t n = rng() % 60;
    for (std::size_t i = 0; i <= n; ++i) {
      if (i > 0) {
        stored.push_back(random_stored(rng, next_call));
        history.add(stored.back());
      }
      // Now and then a step: the system message, the note, the estimate.
      if (rng() % 3 != 0 && i != n) continue;
      const std::string system = "系统" + std::to_string(i);
      const ChatRequest& got = history.prepare(system);
      std::vector<ChatMessage> want{ChatMessage{system, {}, {}, {}, MessageRole::System}};
      for (auto& m : history_messages(stored)) want.push_back(std::move(m));
      ASSERT_EQ(body_of(got.messages), body_of(want)) << "after " << stored.size();
      ASSERT_EQ(history.size_estimate(), list_size_estimate(want));
    }
  }
}

// Whole turns against the fake model service. Its responder sees every
// request while the turn waits for it, so the store holds exactly what the
// turn had stored when it built the request; the expected request is then
// rebuilt from the store as every step did before the history was kept.
class TurnHistoryTurnsTest : public TurnFixture {
 protected:
  ChatRequest expected_request(const std::vector<ChatMessage>& messages) {
    ChatRequest r;
    r.model = *request_.model;
    r.messages = messages;
    r.reasoning_effort = "high";
    r.tools = tools_;
    r.temperature = 0.7;
    return r;
  }

  // The reply to a model step: tool calls (now and then the previous ones
  // again, to be blocked on the third time), a reply that only thinks, or an
  // answer.
  FakeReply next_reply(std::mt19937& rng) {
    const int kind = static_cast<int>(rng() % 10);
    FakeReply r;
    if (kind < 5) {
      if (kind == 0 && !last_calls_.empty()) {
        for (std::size_t i = 0; i < last_calls_.size(); ++i) {
          r.tool_call(i, "call_" + std::to_string(next_call_++), last_calls_[i].first,
                      last_calls_[i].second);
        }
      } else {
        last_calls_.clear();
        if (rng() % 3 == 0) r.text(varied(rng, 5));
        const std::size_t n = 1 + rng() % 2;
        for (std::size_t i = 0; i < n; ++i) {
          const std::string file = (dir_ / ("f" + std::to_string(rng() % 4) + ".txt")).string();
          const std::string name = rng() % 4 == 0 ? "lookup" : "read";
          const std::string args = dump_json(json{{"path", file}});
          last_calls_.emplace_back(name, args);
          r.tool_call(i, "call_" + std::to_string(next_call_++), name, args);
        }
      }
      r.finish("tool_calls");
    } else if (kind == 5) {
      r.reasoning(varied(rng, 1500));
      r.finish("stop");
    } else {
      r.text(varied(rng, 10 + rng() % 40)).finish("stop");
    }
    r.usage(100, 20, 0).done();
    return r;
  }

  std::vector<std::pair<std::string, std::string>> last_calls_;
  int next_call_ = 0;
};

TEST_F(TurnHistoryTurnsTest, EveryRequestIsTheOneRebuiltFromTheStore) {
  clock::ScopedWallClock wall([] { return kNow; });
  const std::vector<std::string> inputs = {"看看这几个文件", "把订单系统重构一下", "批准", "继续",
                                           "这个数字对吗",   "上线前再检查一遍"};
  int model_requests = 0;
  int compacted = 0;
  int planned = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    // A short context (the system message alone is some 1,500 tokens), so
    // that the session crosses the trigger and is compacted from then on.
    runtime_->settings.context_window = 15'000 + 5'000 * (seed % 3);
    runtime_->settings.max_steps = 6;
    runtime_->settings.tool_call_timeout = Millis(20'000);
    tools_ = {ToolDefinition{"function", ToolFunctionDef{"read", "读文件", json::object()}}};
    for (int i = 0; i < 4; ++i) {
      std::ofstream(dir_ / ("f" + std::to_string(i) + ".txt")) << "第" << i << "个文件\n";
    }
    std::mt19937 rng(seed);
    // A stored history to start from, oddities included.
    int stored_calls = 1000;
    for (std::size_t i = 0, n = rng() % 40; i < n; ++i) {
      const StoredMessage m = random_stored(rng, stored_calls);
      ASSERT_TRUE(append_message(*store_, NewMessage{.id = new_uuid_v4(),
                                                     .session_id = request_.session_id,
                                                     .role = m.role,
                                                     .content = m.content,
                                                     .tool_calls = m.tool_calls,
                                                     .tool_call_id = m.tool_call_id,
                                                     .reasoning = m.reasoning}));
    }

    std::string mismatch;
    server_->set_responder(
        [&](const fw::testing::ReceivedRequest& got) -> std::optional<FakeReply> {
          const json body = json::parse(got.body);
          const auto& messages = body["messages"];
          if (messages.size() == 2 && messages[0]["content"] == kSummaryPrompt) {
            // A summary: the same text for the same transcript, whoever asks.
            FakeReply r;
            r.text("摘要" + std::to_string(messages[1]["content"].get<std::string>().size()))
                .finish("stop")
                .done();
            return r;
          }
          ++model_requests;
          TurnRequest work = clone_turn_request(request_);
          if (work.mode == "auto" && is_large_task(work.input)) work.mode = "plan";
          planned += work.mode == "plan" ? 1 : 0;
          auto rebuilt = build_system_prompt(*store_, request_.session_id, work);
          if (!rebuilt) {
            mismatch = rebuilt.error();
            return std::nullopt;
          }
          if (needs_compaction(*rebuilt, runtime_->settings.context_window,
                               runtime_->settings.compaction_ratio)) {
            ++compacted;
            // The request names no endpoint: the summary goes to the
            // runtime's, the fake server.
            auto done = compact_messages(*rebuilt,
                                         TurnContext{.runtime = runtime_,
                                                     .request = work,
                                                     .turn_id = "rebuilt",
                                                     .tools = {},
                                                     .sink = std::make_shared<RecordingSink>(),
                                                     .executor = executor_,
                                                     .cancel = CancelToken(),
                                                     .gate = std::make_shared<RunGate>()},
                                         *request_.model);
            if (done) *rebuilt = std::move(done->messages);
          }
          const std::string want = dump_json(build_chat_request_body(expected_request(*rebuilt)));
          if (mismatch.empty() && want != got.body) {
            // Where the two part, with a little of each around it.
            std::size_t at = 0;
            while (at < want.size() && at < got.body.size() && want[at] == got.body[at]) ++at;
            const std::size_t from = at > 80 ? at - 80 : 0;
            mismatch = "request " + std::to_string(model_requests) + " differs at byte " +
                       std::to_string(at) + "\nwant …" + want.substr(from, 240) + "\ngot  …" +
                       got.body.substr(from, 240);
          }
          return next_reply(rng);
        });

    for (int turn = 0; turn < 6; ++turn) {
      request_.input = inputs[rng() % inputs.size()];
      auto r = run_turn(CancelToken(), "turn-" + std::to_string(turn));
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(mismatch, "");
    }
    server_->set_responder(nullptr);
  }
  // The cases that matter were all met.
  EXPECT_GT(model_requests, 40);
  EXPECT_GT(compacted, 5);
  EXPECT_GT(planned, 3);
}

}  // namespace
}  // namespace fw
