// JSON-RPC transport against the fake server: request bytes and ids, reply
// routing, the reply wait, and a server whose output ends.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "mcp_bridge/internal.h"
#include "mcp_test_util.h"
#include "testing/cancel_after.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using mcp_test::fake;
using mcp_test::seconds_since;
using testing::CancelAfter;

std::unique_ptr<McpServer> start(std::vector<std::string> args, McpSettings settings = {}) {
  auto s = spawn_stdio_server("t", fake(std::move(args)), settings);
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? std::move(*s) : nullptr;
}

std::expected<json, std::string> call(McpServer& s, const std::string& tool, json args = {}) {
  return mcp_request(s, "tools/call",
                     {{"arguments", args.is_null() ? json::object() : args}, {"name", tool}});
}

std::string echoed_text(const std::expected<json, std::string>& r) {
  if (!r) return "error: " + r.error();
  return (*r)["content"][0]["text"].get<std::string>();
}

TEST(McpTransport, WritesCompactSortedLinesWithIdsFromOne) {
  mcp_test::TempDir dir;
  const auto log = dir.file("log");
  auto s = start({"--log=" + log});
  ASSERT_TRUE(s);
  auto r = call(*s, "echo", {{"zeta", 1}, {"alpha", "你好\n"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(mcp_notify(*s, "notifications/cancelled", {{"requestId", 9}}));
  ASSERT_TRUE(call(*s, "echo"));  // a line is logged only once it is read

  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"halvorn","version":"0.8.3"},"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
      R"({"alpha":"你好\n","zeta":1},"name":"echo"}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})",
      R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})",
  };
  // The fake splits at "\n" only, so a "\r" would show up inside a line.
  EXPECT_EQ(mcp_test::logged(log, "fake", "IN"), expected);
  EXPECT_EQ(s->io().next_id.load(), 5u);
}

TEST(McpTransport, ReplyOutcomes) {
  auto s = start({});
  ASSERT_TRUE(s);
  struct Case {
    const char* tool;
    bool ok;
    std::string text;  // the error text, or the result's JSON
  };
  const Case cases[] = {
      {"null_error", false, "MCP 错误: null"},
      {"error_and_result", false, R"(MCP 错误: {"code":7,"message":"both"})"},
      {"rpc_error", false, R"(MCP 错误: {"code":-32000,"message":"boom"})"},
      {"no_result", false, std::string(kMcpNoResult)},
      {"no_content", true, R"({"a":"x","b":[true]})"},
      {"is_error", true, R"({"content":[{"text":"bad input","type":"text"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    auto r = call(*s, c.tool);
    ASSERT_EQ(r.has_value(), c.ok) << c.tool;
    EXPECT_EQ(c.ok ? dump_json(*r) : r.error(), c.text) << c.tool;
  }
}

TEST(McpTransport, ReplyOvertakingTheWriteIsDelivered) {
  // The eager fake answers as soon as the JSON text is in, before our line
  // feed; the waiter must already be in the table.
  auto s = start({"--mode=eager"});
  ASSERT_TRUE(s);
  s->io().request_timeout = 2s;  // a lost reply fails fast
  for (int i = 0; i < 30; ++i) {
    auto r = call(*s, "echo", {{"i", i}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(echoed_text(r))["params"]["arguments"]["i"], i);
  }
}

TEST(McpTransport, TimeOutThenLateReplyCompletesNothing) {
  auto s = start({});
  ASSERT_TRUE(s);
  s->io().request_timeout = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = call(*s, "sleep", {{"ms", 1200}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "MCP 调用 tools/call 超时（10s）");
  EXPECT_GE(seconds_since(t0), 0.45);
  {
    // The time-out itself gave up the entry: the late reply is still ~0.7 s
    // away, and a server that never answers must not leave waiters behind.
    std::lock_guard l(s->io().pending->lock);
    EXPECT_TRUE(s->io().pending->waiting.empty());
  }
  // The fake answers the timed-out id 3 first, then this id 4.
  s->io().request_timeout = 5s;
  auto next = call(*s, "echo", {{"n", 2}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(json::parse(echoed_text(next))["params"]["arguments"]["n"], 2);
  std::lock_guard l(s->io().pending->lock);
  EXPECT_TRUE(s->io().pending->waiting.empty());
}

TEST(McpTransport, NoiseAroundRepliesIsIgnored) {
  // Before every reply the fake writes a banner, a line with leading blanks,
  // an array, non-JSON, string / fractional / negative ids carrying an
  // error, a notification and trailing garbage; replies end with "\r\n".
  auto s = start({"--mode=banner"});
  ASSERT_TRUE(s);
  auto r = call(*s, "mixed");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(content_texts((*r)["content"]), (std::vector<std::string>{"a", "b"}));
}

TEST(McpTransport, InvalidUtf8LineIsSkippedAndReaderGoesOn) {
  auto s = start({});
  ASSERT_TRUE(s);
  auto r = call(*s, "invalid_utf8");
  EXPECT_EQ(echoed_text(r), "valid");
  EXPECT_TRUE(s->is_live());
  EXPECT_TRUE(call(*s, "echo"));
}

TEST(McpTransport, ServerRequestIsAnsweredAndDoesNotCompleteOurs) {
  // The fake's request reuses our waiting call's integer id; the call is
  // answered with whatever we sent back.
  auto s = start({});
  ASSERT_TRUE(s);
  auto r = call(*s, "server_request");
  ASSERT_TRUE(r) << r.error();
  auto answer = json::parse(echoed_text(r));
  EXPECT_EQ(answer, json::parse(R"({"error":{"code":-32601,"message":"Method not found"},)"
                                R"("id":3,"jsonrpc":"2.0"})"));
}

TEST(McpTransport, EndedOutputFailsWaitersAtOnceAndMarksDead) {
  struct Case {
    const char* tool;
    std::string later;  // how a later request fails (its prefix)
    bool exits;
  };
  // A server that closed stdout still reads its input, so the line goes out
  // and the closed table answers; a server that exited refuses the write.
  const Case cases[] = {{"close_stdout", std::string(kMcpChannelClosed), false},
                        {"exit", "写 stdin 失败: ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto s = start({});  // the default 10 s wait: the failure must not use it
    ASSERT_TRUE(s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = call(*s, c.tool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kMcpChannelClosed);
    EXPECT_LT(seconds_since(t0), 3.0);
    EXPECT_FALSE(s->is_live());
    // The kernel may release a dying child's stdout before its stdin.
    if (c.exits) {
      ASSERT_TRUE(s->io().child->wait(deadline_in(Millis(2000)), CancelToken::none()));
    }
    t0 = std::chrono::steady_clock::now();
    auto again = call(*s, "echo");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with(c.later)) << again.error();
    EXPECT_LT(seconds_since(t0), 1.0);
  }
}

TEST(McpTransport, ConcurrentRequestsOnOneServerGetTheirOwnReplies) {
  auto s = start({});
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::vector<int> got(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = call(*s, "echo", {{"i", i}});
      if (r) got[i] = json::parse(echoed_text(r))["params"]["arguments"]["i"].get<int>();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], i);
}

TEST(McpTransport, StderrFloodDoesNotStall) {
  // 2 MB on stderr before every reply: far past any pipe buffer.
  // A stall would last for good; the limit only leaves a loaded machine room.
  auto s = start({"--stderr-flood=2000000"}, McpSettings{.request_timeout = 20s});
  ASSERT_TRUE(s);
  auto r = call(*s, "stderr_flood");
  EXPECT_EQ(echoed_text(r), "flooded");
}

TEST(McpTransport, AnOutputLinePastTheBoundStopsTheServerAndFailsTheCallAtOnce) {
  struct Case {
    const char* tool;
    json args;
  };
  // A 4 KiB bound and a long reply wait: only the bound can end these calls
  // early.
  const Case cases[] = {
      {"unterminated", {{"bytes", 1 << 20}}},  // 1 MiB and no line feed, the server stays up
      {"big_reply", {{"bytes", 8192}}},        // a whole line, too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto s = start({}, McpSettings{.request_timeout = 30s, .max_line_bytes = 4096});
    ASSERT_TRUE(s);
    EXPECT_EQ(echoed_text(call(*s, "big_reply", {{"bytes", 4000}})), std::string(4000, 'x'))
        << "a line within the bound is read";
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call(*s, c.tool, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MCP server t 的一行输出超过上限（4 KiB），已停止该服务");
    EXPECT_LT(seconds_since(t0), 15.0);
    EXPECT_FALSE(s->is_live());
    // Stopped: it ends though its input is still open.
    const auto ended = s->io().child->wait(deadline_in(Millis(10'000)), CancelToken::none());
    EXPECT_TRUE(ended.has_value());
    s->io().child->kill_group();
  }
}

TEST(McpTransport, BoundTexts) {
  EXPECT_EQ(mcp_byte_size_text(kMcpMaxLineBytes), "64 MiB");
  EXPECT_EQ(mcp_byte_size_text(4096), "4 KiB");
  EXPECT_EQ(mcp_byte_size_text(1000), "1000 字节");
}

// A write that has to give up: by its limit, or by its token cancelled after a while.
struct BoundedWriteCase {
  const char* what;
  Millis limit;
  Millis cancel_after;  // 0: never cancelled
  std::string error;
};

TEST(McpTransport, WriteToAServerThatStoppedReadingIsBounded) {
  // 1 MB of arguments cannot fit a pipe: the write itself has to give up,
  // by the reply limit or by the caller's token, and the server is dead.
  const json big = {{"blob", std::string(1 << 20, 'x')}};
  const BoundedWriteCase cases[] = {
      // The limit bounds the handshake too: room for a loaded machine.
      {"deadline", 2000ms, 0ms, "写 stdin 失败: the server stopped reading its input"},
      // Late enough that the line is under way (a sanitizer build takes a
      // while to serialise it): a cancel before the first byte leaves the
      // server usable, which is the right outcome but not this case.
      {"token", 60s, 2000ms, "写 stdin 失败: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = start({"--mode=stop-reading"}, McpSettings{.request_timeout = c.limit});
    ASSERT_TRUE(s);
    CancelToken token;
    std::optional<CancelAfter> canceller;
    if (c.cancel_after > 0ms) canceller.emplace(token, c.cancel_after);
    auto t0 = std::chrono::steady_clock::now();
    auto r = mcp_request(*s, "tools/call", {{"arguments", big}, {"name", "echo"}}, token);
    const double took = seconds_since(t0);
    canceller.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_LT(took, 10.0);
    EXPECT_FALSE(s->is_live()) << "a torn line leaves nothing usable";
    // Later requests fail at once instead of waiting on the full pipe again.
    t0 = std::chrono::steady_clock::now();
    auto again = call(*s, "echo");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("写 stdin 失败: ")) << again.error();
    EXPECT_LT(seconds_since(t0), 1.0);
    s->io().child->kill_group();
  }
}

TEST(McpTransport, AWriterWaitingForTheStdinLockEndsAtItsDeadlineOrToken) {
  auto s = start({"--mode=stop-reading"}, McpSettings{.request_timeout = 60s});
  ASSERT_TRUE(s);
  McpStdin& in = *s->io().stdin;
  // The first writer holds the lock on a pipe that never drains.
  CancelToken first_token;
  std::thread first(
      [&] { (void)write_mcp_line(in, std::string(1 << 20, 'x'), deadline_in(60s), first_token); });
  std::this_thread::sleep_for(300ms);
  const BoundedWriteCase cases[] = {
      {"deadline", 300ms, 0ms, "写 stdin 失败: the server stopped reading its input"},
      {"token", 60s, 300ms, "写 stdin 失败: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CancelToken token;
    std::optional<CancelAfter> canceller;
    if (c.cancel_after > 0ms) canceller.emplace(token, c.cancel_after);
    const auto t0 = std::chrono::steady_clock::now();
    bool broken = true;
    auto w = write_mcp_line(in, "{}", deadline_in(c.limit), token, &broken);
    canceller.reset();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.error);
    EXPECT_FALSE(broken) << "a writer that never held the lock breaks nothing";
    EXPECT_LT(seconds_since(t0), 10.0);
  }
  first_token.cancel();
  first.join();
  s->io().child->kill_group();
}

TEST(McpTransport, CancelledReplyWaitEndsEarly) {
  auto s = start({});
  ASSERT_TRUE(s);
  CancelToken token;
  CancelAfter canceller(token, 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r =
      mcp_request(*s, "tools/call", {{"arguments", {{"ms", 20000}}}, {"name", "sleep"}}, token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP 调用 tools/call 已取消");
  EXPECT_LT(seconds_since(t0), 8.0);
  EXPECT_TRUE(s->is_live()) << "an unanswered call does not end the server";
  s->io().child->kill_group();
}

TEST(McpTransport, MissingStdinIsReported) {
  auto server = make_mcp_server();
  McpServer& s = *server;
  auto r = mcp_request(s, "tools/call", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMcpNoStdin);
  auto n = mcp_notify(s, "notifications/initialized", json::object());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), kMcpNoStdin);
  EXPECT_TRUE(s.io().pending->waiting.empty());
}

}  // namespace
}  // namespace fw
