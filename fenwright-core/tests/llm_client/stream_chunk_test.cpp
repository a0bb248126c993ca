/*
 * Checks the way from server-sent event text to StreamChunk values. parse_stream_chunk is tested
 * alone on single events, then next_stream_chunk is driven through a fake server that cuts, stalls
 * or drops its reply, and last next_chunk_or_cancel is tested with a deadline and a cancel token.
 * A read has three outcomes: an error, an empty value for the end of the stream, or a chunk. The
 * tests compare chunks through describe(), which turns each into a short string.
 */
#include "llm_client/stream_chunk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cancel_after.h"
#include "testing/fake_model_server.h"

namespace fw {
namespace {

// A compact description of a chunk, for tables.
std::string describe(const std::optional<StreamChunk>& c) {
  if (!c) return "nothing";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time by the type held. The last one has no test of
        // its own and takes whatever remains, so a new kind of chunk needs its own branch above
        // it.
        if constexpr (std::is_same_v<T, StreamChunk::Reasoning>) {
          return "reasoning:" + v.text;
        } else if constexpr (std::is_same_v<T, StreamChunk::Text>) {
          return "text:" + v.text;
        } else if constexpr (std::is_same_v<T, StreamChunk::ToolCallDelta>) {
          return fmt::format("tool:{}|{}|{}|{}", v.index, v.id.value_or("<none>"),
                             v.name.value_or("<none>"), v.arguments);
        } else if constexpr (std::is_same_v<T, StreamChunk::Finish>) {
          return "finish:" + v.reason;
        } else if constexpr (std::is_same_v<T, StreamChunk::Usage>) {
          return fmt::format("usage:{},{},{}", v.prompt_tokens, v.completion_tokens,
                             v.reasoning_tokens);
        } else {
          return fmt::format("billing:{}|{}|{}", v.tier, v.credits_charged, v.balance);
        }
      },
      c->value);
}

// One event gives at most one chunk, so the order of the checks matters: billing wins over usage,
// usage over choices, a finish reason over the text beside it, and reasoning over content unless
// the reasoning is empty. Only the first choice is looked at.
TEST(ParseStreamChunk, PrecedenceTable) {
  struct Case {
    const char* event;
    const char* expected;
  };
  // Several data lines are joined into one JSON text, and outer whitespace is ignored, even the
  // wide U+3000. Token counts that are negative, fractional or too large become 0, and so does
  // 12.0. A null usage counts as absent, but a null billing still gives a billing chunk with the
  // tier "cloud". Among tool calls, the first entry that carries something is taken: index 0 with
  // empty arguments is passed over for index 1 with an id. A negative or missing index becomes 0.
  // Broken JSON gives nothing, not an error.
  const Case cases[] = {
      {"data: [DONE]", "nothing"},
      {"", "nothing"},
      {": keep-alive", "nothing"},
      {"event: message\nid: 3\nretry: 10", "nothing"},
      {R"(data:{"choices":[{"delta":{"content":"a"}}]})", "text:a"},
      {R"(data: {"choices":[{"delta":{"content":"a"}}]})", "text:a"},
      {"data: {\"choices\":[{\"delta\":\r\ndata: {\"content\":\"拼接\"}}]}\r\n\r\n", "text:拼接"},
      {"  data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\u3000\n\n", "text:x"},
      {R"(data: {"usage":null,"choices":[{"delta":{"content":"t"}}]})", "text:t"},
      {R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":5},"choices":[]})",
       "usage:10,5,0"},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":3}},"choices":[{"delta":{"content":"t"}}]})",
       "usage:1,2,3"},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":3.5,"completion_tokens_details":{"reasoning_tokens":12.0}}})",
       "usage:0,0,0"},
      {R"(data: {"usage":{"prompt_tokens":99999999999999999999}})", "usage:0,0,0"},
      {R"(data: {"corvane_billing":{"credits_charged":2,"balance":7.5},"usage":{"prompt_tokens":1}})",
       "billing:cloud|2|7.5"},
      {R"(data: {"corvane_billing":{"tier":"","credits_charged":0.5,"balance":"9"}})",
       "billing:|0.5|0"},
      {R"(data: {"corvane_billing":null})", "billing:cloud|0|0"},
      {R"(data: {"choices":[{"delta":{"content":"t"},"finish_reason":"stop"}]})", "finish:stop"},
      {R"(data: {"choices":[{"delta":{"content":"t"},"finish_reason":null}]})", "text:t"},
      {R"(data: {"choices":[{"finish_reason":"stop"}]})", "nothing"},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"","content":"c"}}]})", "text:c"},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"r","content":"c"}}]})", "reasoning:r"},
      {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", "nothing"},
      {R"(data: {"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
       "text:first"},
      {R"(data: {"choices":[]})", "nothing"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}},{"index":1,"id":"call_1"}]}}]})",
       "tool:1|call_1|<none>|"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"read"}}]}}]})",
       "tool:0|<none>|read|"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":""}]}}]})", "tool:0||<none>|"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{\"a"}},{"index":3,"function":{"arguments":"b"}}]}}]})",
       "tool:2|<none>|<none>|{\"a"},
      {R"(data: {"choices":[{"delta":{"tool_calls":{"index":0}}}]})", "nothing"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
       "nothing"},
      {"data: {not json", "nothing"},
      {"data: [1,2]", "nothing"},
      {"data: \"text\"", "nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_stream_chunk(c.event)), c.expected) << c.event;
  }
}

// Reads every chunk of a scripted reply through the SSE reader.
std::vector<std::string> read_all_chunks(testing::FakeReply reply, std::string* error = nullptr) {
  // The server must outlive the loop below, because the stream is still being read from it.
  testing::FakeModelServer server;
  server.enqueue(std::move(reply));
  ChatRequest req;
  req.model = "m";
  auto stream = send_chat_request(server.base_url(), "k", req);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().text);
  std::vector<std::string> out;
  // The EXPECT above only records a failure, so this return keeps the loop from using a stream
  // that does not exist.
  if (!stream) return out;
  for (;;) {
    auto c = next_stream_chunk(*stream);
    if (!c) {
      // Chunks read before the failure are still returned. When the stream ends normally, the
      // caller's string is left untouched.
      if (error) *error = c.error();
      break;
    }
    if (!*c) break;
    out.push_back(describe(*c));
  }
  return out;
}

TEST(SseReader, SplitsOnBlankLinesAcrossPieces) {
  testing::FakeReply r;
  // The role-only event and the comment give no chunk and are passed over. The next event is cut
  // inside a key and inside its text, and its closing blank line is split between two pieces, so
  // the reader has to carry unfinished bytes over.
  r.role_only()
      .comment()
      .raw("data: {\"choices\":[{\"delta\":{\"con")
      .raw("tent\":\"你")
      .raw("好\"}}]}\n")
      .raw("\ndata: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n\n")
      .done();
  EXPECT_EQ(read_all_chunks(r), (std::vector<std::string>{"text:你好", "text:!"}));
}

TEST(SseReader, LastEventWithoutBlankLineIsStillRead) {
  testing::FakeReply r;
  // The second event has no line end at all; the end of the reply must close it.
  r.text("a").raw(R"(data: {"choices":[{"delta":{"content":"end"}}]})");
  EXPECT_EQ(read_all_chunks(r), (std::vector<std::string>{"text:a", "text:end"}));
}

TEST(SseReader, CrlfAndCrFramedEventsAreEachRead) {
  testing::FakeReply crlf;
  crlf.crlf().role_only().comment().text("a").text("b").done();
  EXPECT_EQ(read_all_chunks(crlf), (std::vector<std::string>{"text:a", "text:b"}));

  // Lone CR line ends, and a CR LF pair cut between two network pieces.
  const std::string a = R"(data: {"choices":[{"delta":{"content":"a"}}]})";
  const std::string b = R"(data: {"choices":[{"delta":{"content":"b"}}]})";
  testing::FakeReply cr;
  // Two lone CRs make a blank line. After b, the CR that ends one piece and the LF that starts the
  // next are a single line end, so the late LF must not disturb the event that follows.
  cr.raw(a + "\r\r").raw(b + "\r\n\r").raw("\n").raw("data: [DONE]\r\r");
  EXPECT_EQ(read_all_chunks(cr), (std::vector<std::string>{"text:a", "text:b"}));
}

TEST(SseReader, EventOverTheLimitIsAReadError) {
  testing::FakeModelServer server;
  testing::FakeReply r;
  // One answer piece, then a line that never ends.
  r.text("a");
  // Eight pieces of 1006 bytes make 8048 bytes without a line end, well past the limit of 4096 set
  // below.
  for (int i = 0; i < 8; ++i) r.raw("data: " + std::string(1000, 'x'));
  // The connection stays open, so the failure has to come from the size and not from the end of
  // the reply.
  r.stall(std::chrono::seconds(5));
  server.enqueue(r);
  ChatRequestSettings settings;
  settings.max_event_bytes = 4096;
  auto s = send_chat_request(server.base_url(), "k", ChatRequest{}, settings);
  ASSERT_TRUE(s);
  auto first = next_stream_chunk(*s);
  ASSERT_TRUE(first && *first);
  // The event before the long line is complete and must be delivered first.
  EXPECT_EQ(describe(*first), "text:a");
  auto failed = next_stream_chunk(*s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), fmt::format("{}{}", kSseReadError, sse::event_too_large_text(4096)));
}

TEST(SseReader, SplitMultibyteCharacterAcrossPiecesSurvives) {
  testing::FakeReply r;
  const std::string ev = testing::sse_event(R"({"choices":[{"delta":{"content":"汉"}}]})");
  // The character takes three bytes in UTF-8; the first piece ends after one of them. Decoding
  // each piece separately would damage it.
  const auto cut = ev.find("汉") + 1;  // inside the character
  r.raw(ev.substr(0, cut)).raw(ev.substr(cut));
  EXPECT_EQ(read_all_chunks(r), (std::vector<std::string>{"text:汉"}));
}

TEST(SseReader, DropGivesReadError) {
  testing::FakeReply r;
  r.text("a").drop();
  std::string error;
  auto got = read_all_chunks(r, &error);
  EXPECT_EQ(got, (std::vector<std::string>{"text:a"}));
  EXPECT_TRUE(error.starts_with("SSE 读取错误: ")) << error;

  // Asking again after the failure gives the failure again, not the end.
  testing::FakeModelServer server;
  testing::FakeReply again;
  again.text("a").drop();
  server.enqueue(again);
  auto s = send_chat_request(server.base_url(), "k", ChatRequest{});
  ASSERT_TRUE(s);
  // Takes the chunk that came before the drop, so the next read is the one that fails.
  ASSERT_TRUE(next_stream_chunk(*s));
  auto first = next_stream_chunk(*s);
  ASSERT_FALSE(first);
  auto second = next_stream_chunk(*s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
}

TEST(SseReader, DeadlineAndCancelWhileWaiting) {
  testing::FakeModelServer server;
  testing::FakeReply r;
  r.role_only().comment().stall(std::chrono::seconds(5));
  // Queued twice because the test sends two requests, one for the deadline and one for the cancel.
  server.enqueue(r);
  server.enqueue(r);
  ChatRequest req;
  auto s1 = send_chat_request(server.base_url(), "", req);
  ASSERT_TRUE(s1);
  // Events that yield nothing do not end the wait.
  auto w = next_chunk_or_cancel(CancelToken(), *s1, deadline_in(Millis(100)));
  // The role-only event and the comment arrive before the stall, yet the wait goes on until its
  // 100 ms have passed.
  EXPECT_EQ(w.kind, ChunkWait::Kind::DeadlinePassed);

  auto s2 = send_chat_request(server.base_url(), "", req);
  ASSERT_TRUE(s2);
  CancelToken token;
  testing::CancelAfter canceller(token, Millis(50));
  auto start = clock::mono_now();
  // The deadline lies far behind the cancel at 50 ms, so the cancel must be what ends this wait.
  w = next_chunk_or_cancel(token, *s2, deadline_in(Millis(5000)));
  EXPECT_EQ(w.kind, ChunkWait::Kind::Cancelled);
  // Finishing within two seconds shows that the cancel broke into the wait and was not merely
  // noticed after the five-second stall.
  EXPECT_LT(clock::mono_now() - start, std::chrono::seconds(2));
  canceller.join();
}

}  // namespace
}  // namespace fw
