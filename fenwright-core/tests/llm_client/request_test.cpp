/*
 * Follows a chat request from its JSON body over the wire to its outcome. The body tests compare
 * what build_chat_request_body returns, and the others call send_chat_request against a local
 * FakeModelServer or a bare socket. A successful send gives a stream that next_stream_chunk reads,
 * while a failed one gives an error with a text, a kind and a status. Scripted replies are queued
 * before the request is sent, and each server belongs to one test or one case, so recorded
 * requests never mix.
 */
#include "llm_client/request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <cmath>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "llm_client/stream_chunk.h"
#include "testing/fake_model_server.h"

namespace fw {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;

// The parameters are an empty object, which the expected bodies show as {}.
ToolDefinition tool(std::string name) {
  ToolDefinition d;
  d.function.name = std::move(name);
  d.function.description = "d";
  d.function.parameters = json::object();
  return d;
}

// The expected bodies below spell out these values, so a change here must be made there too. The
// empty reasoning effort is still written to the body, as "".
ChatRequest basic() {
  ChatRequest r;
  r.model = "deepseek-v4-flash";
  r.messages = {ChatMessage{"sys", {}, {}, {}, MessageRole::System},
                ChatMessage{"问题", {}, {}, {}, MessageRole::User}};
  r.reasoning_effort = "";
  r.temperature = 0.7;
  return r;
}

// Sends once to a fresh server and returns what the server received.
testing::ReceivedRequest sent(const ChatRequest& req, std::string key = "sk-1",
                              std::string suffix = "") {
  // A new server for each call means its record holds this one request and nothing earlier.
  FakeModelServer server;
  FakeReply ok;
  ok.text("x");
  server.enqueue(ok);
  auto s = send_chat_request(server.base_url() + suffix, key, req);
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  auto got = server.requests();
  EXPECT_EQ(got.size(), 1u);
  // A failed EXPECT does not stop the function, so the empty case is handled before front() is
  // called.
  return got.empty() ? testing::ReceivedRequest{} : got.front();
}

TEST(ChatRequestBody, BodyVariants) {
  struct Case {
    const char* what;
    ChatRequest req;
    const char* body;
  };
  ChatRequest plain = basic();
  ChatRequest no_tools = basic();
  // An empty list must give the same body as no list at all: neither "tools" nor "tool_choice"
  // appears.
  no_tools.tools = std::vector<ToolDefinition>{};
  ChatRequest tools = basic();
  tools.tools = std::vector<ToolDefinition>{tool("read")};
  ChatRequest search = basic();
  // With web search on, the five function tools are left out of the body and a single web_search
  // entry takes their place.
  search.web_search = true;
  search.tools = std::vector<ToolDefinition>{tool("a"), tool("b"), tool("c"), tool("d"), tool("e")};
  ChatRequest nan = basic();
  // JSON cannot express NaN, so the temperature is expected as null.
  nan.temperature = std::nan("");
  nan.reasoning_effort = "high";

  const Case cases[] = {
      {"plain", plain,
       R"({"messages":[{"content":"sys","role":"system"},{"content":"问题","role":"user"}],"model":"deepseek-v4-flash","reasoning_effort":"","stream":true,"stream_options":{"include_usage":true},"temperature":0.7})"},
      {"empty tool list", no_tools,
       R"({"messages":[{"content":"sys","role":"system"},{"content":"问题","role":"user"}],"model":"deepseek-v4-flash","reasoning_effort":"","stream":true,"stream_options":{"include_usage":true},"temperature":0.7})"},
      {"tools", tools,
       R"({"messages":[{"content":"sys","role":"system"},{"content":"问题","role":"user"}],"model":"deepseek-v4-flash","reasoning_effort":"","stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"tool_choice":"auto","tools":[{"function":{"description":"d","name":"read","parameters":{}},"type":"function"}]})"},
      {"web search replaces tools", search,
       R"({"messages":[{"content":"sys","role":"system"},{"content":"问题","role":"user"}],"model":"deepseek-v4-flash","reasoning_effort":"","stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"tool_choice":"auto","tools":[{"type":"web_search","web_search":{"enable":true}}]})"},
      {"non-finite temperature", nan,
       R"({"messages":[{"content":"sys","role":"system"},{"content":"问题","role":"user"}],"model":"deepseek-v4-flash","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},"temperature":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(build_chat_request_body(c.req)), c.body) << c.what;
  }
}

TEST(ChatRequestBody, ToolInfoRecordCountsFunctionTools) {
  // The sink must exist before the body is built, since the record is made during the build. It
  // stays in place for both builds, so the check that nothing was logged has to come before the
  // second one.
  log::CaptureSink capture;
  ChatRequest none = basic();
  none.tools = std::vector<ToolDefinition>{};
  (void)build_chat_request_body(none);
  EXPECT_FALSE(capture.contains(log::kLlmClient, "[llm] 发送"));
  ChatRequest search = basic();
  search.web_search = true;
  search.tools = std::vector<ToolDefinition>{tool("a"), tool("b"), tool("c"), tool("d"), tool("e")};
  (void)build_chat_request_body(search);
  // The record counts the five function tools that were given, although the body holds only the
  // web search entry.
  EXPECT_TRUE(capture.contains(log::kLlmClient, "[llm] 发送 5 个工具定义给上游"));
}

TEST(ChatRequestBody, ImagesGoToTheLastUserMessageOnly) {
  ChatRequest r = basic();
  // The list becomes system 0, user 1, assistant 2, user 3, tool 4. The images must go to index 3,
  // which is neither the first user message nor the last message.
  r.messages.push_back(ChatMessage{"答", {}, {}, {}, MessageRole::Assistant});
  r.messages.push_back(ChatMessage{{}, {}, {}, {}, MessageRole::User});  // no content
  r.messages.push_back(ChatMessage{"t", {}, {}, "c", MessageRole::Tool});
  r.attachments = std::vector<Attachment>{{"QUJD", "image/png"}, {"REVG", "image/jpeg"}};
  json body = build_chat_request_body(r);
  EXPECT_EQ(body["messages"][1]["content"], "问题");
  // The message had no content, yet a text part with "" comes first. The images follow in their
  // given order, each as a data URL made from its type and its base64 text.
  EXPECT_EQ(
      dump_json(body["messages"][3]),
      R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,REVG"},"type":"image_url"}],"role":"user"})");
  EXPECT_EQ(body["messages"][4]["content"], "t");

  // With no user message there is nowhere to put the images, so they are dropped and the body
  // equals the one built without them.
  ChatRequest no_user;
  no_user.messages = {ChatMessage{"s", {}, {}, {}, MessageRole::System}};
  ChatRequest with_images = no_user;
  with_images.attachments = std::vector<Attachment>{{"QUJD", "image/png"}};
  EXPECT_EQ(dump_json(build_chat_request_body(with_images)),
            dump_json(build_chat_request_body(no_user)));
}

TEST(SendChatRequest, UrlHeadersAndBodyOnTheWire) {
  ChatRequest r = basic();
  auto got = sent(r);
  EXPECT_EQ(got.path, "/chat/completions");
  EXPECT_EQ(got.authorization, "Bearer sk-1");
  EXPECT_EQ(got.content_type, "application/json");
  // What arrives must be the builder's text byte for byte, which lets the body tests stand for the
  // wire format as well.
  EXPECT_EQ(got.body, dump_json(build_chat_request_body(r)));

  EXPECT_TRUE(sent(r, "").has_authorization);

  // The path is appended to the base URL as it is. A base ending in a slash therefore gives two
  // slashes; none is trimmed.
  EXPECT_EQ(sent(r, "k", "/").path, "//chat/completions");
}

// The fake server's parser trims header values, so the exact bytes of the
// request head are taken from a bare socket.
std::string raw_request_head(const std::string& key) {
  // The port is left at zero so that the system picks a free one; getsockname then reads it back
  // for the URL.
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client is called, so the connection can be queued even if the peer
  // thread has not reached accept yet.
  EXPECT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  // The send waits for an answer, so the peer needs its own thread. Only that thread touches head
  // until the join.
  std::thread peer([&] {
    const int c = ::accept(ls, nullptr, nullptr);
    char buf[4096];
    // The head may arrive in several pieces. Searching the collected text, not the latest piece,
    // finds a blank line that was split between two of them.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, 0);
    ::close(c);
  });
  auto s =
      send_chat_request(fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)), key, basic());
  EXPECT_TRUE(s);
  // The join must come before head is read and before the listening socket is closed.
  peer.join();
  ::close(ls);
  // Keeps the line end of the last header and drops the blank line, so each header line can be
  // searched for together with its closing CR LF.
  return head.substr(0, head.find("\r\n\r\n") + 2);
}

TEST(SendChatRequest, EmptyKeyStillSendsBearerAndABlank) {
  // The line ends on both sides fix the whole value, including the blank after Bearer when the key
  // is empty.
  EXPECT_NE(raw_request_head("").find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
  EXPECT_NE(raw_request_head("sk-9").find("\r\nAuthorization: Bearer sk-9\r\n"), std::string::npos);
}

TEST(SendChatRequest, KeyWithLineBreakIsRefusedBeforeSending) {
  FakeModelServer server;
  // The length 3 is needed for the last key, because a string built from the pointer alone would
  // stop at the zero byte.
  for (std::string key :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto s = send_chat_request(server.base_url(), key, basic());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text.starts_with("LLM 请求失败: ")) << s.error().text;
    EXPECT_EQ(s.error().kind, http::ErrorKind::Other);
    // Status 0 means that no response was received.
    EXPECT_EQ(s.error().status, 0);
  }
  // The error alone could also come from a failed exchange; the zero count shows that no request
  // arrived.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SendChatRequest, FailureStatusTexts) {
  // The leading one-byte letter shifts the three-byte characters so that byte 300 falls inside
  // one. Without it, 100 characters would fill 300 bytes exactly and the cut would prove nothing.
  std::string chinese = "a";
  for (int i = 0; i < 400; ++i) chinese += "中";  // 1 + 1200 bytes
  struct Case {
    FakeReply reply;
    std::string expected;
    int status;
  };
  // The connection is dropped after the status. The error must still report 502, with nothing
  // after the colon, and not turn into a read failure.
  FakeReply dropped = FakeReply::error(502, "");
  dropped.drop();
  std::string cut300 = "a";
  for (int i = 0; i < 99; ++i) cut300 += "中";  // 298 bytes: a 100th would pass 300
  // Status 599 has no reason phrase, so its text goes straight from the number to the colon.
  const Case cases[] = {
      {FakeReply::error(429, R"({"error":"slow down"})"),
       R"(LLM 返回错误 429 Too Many Requests: {"error":"slow down"})", 429},
      {FakeReply::error(401, chinese), "LLM 返回错误 401 Unauthorized: " + cut300, 401},
      {dropped, "LLM 返回错误 502 Bad Gateway: ", 502},
      {FakeReply::error(599, "x"), "LLM 返回错误 599: x", 599},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    server.enqueue(c.reply);
    log::CaptureSink capture;
    auto s = send_chat_request(server.base_url(), "k", basic());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.expected);
    EXPECT_EQ(s.error().status, c.status);
    // If no record matched, the checks inside the loop would never run and the case would pass
    // unnoticed.
    bool logged = false;
    for (const auto& rec : capture.records()) {
      if (rec.target == log::kLlmClient && rec.text.starts_with("[llm] 上游返回 ")) {
        logged = true;
        const auto resp = rec.text.substr(rec.text.find("resp=") + 5);
        // The logged excerpt has its own limit of 500 bytes. For the long body a plain byte cut
        // would split a character, as 1 + 166 * 3 = 499, hence the UTF-8 check.
        EXPECT_LE(resp.size(), 500u);
        EXPECT_TRUE(utf8::is_valid(resp));
      }
    }
    EXPECT_TRUE(logged) << c.expected;
  }
}

TEST(SendChatRequest, OverlongErrorBodyIsNotReadToItsEnd) {
  // Only the start of a failure body is used; one that keeps coming must not
  // be buffered until the exchange limit ends it.
  FakeModelServer server;
  FakeReply endless = FakeReply::error(500, "");
  // Ten pieces of 8 KiB come at once, then the reply stays open for five seconds.
  for (int i = 0; i < 10; ++i) endless.raw(std::string(8 * 1024, 'x'));
  endless.stall(std::chrono::seconds(5));
  server.enqueue(endless);
  const auto start = clock::mono_now();
  auto s = send_chat_request(server.base_url(), "k", basic());
  ASSERT_FALSE(s);
  // Three seconds is less than the stall, so returning in time proves that the end of the body was
  // not waited for.
  EXPECT_LT(clock::mono_now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.error().text, "LLM 返回错误 500 Internal Server Error: " + std::string(300, 'x'));
}

TEST(SendChatRequest, SuccessStatusWithErrorDocumentIsAStream) {
  FakeModelServer server;
  FakeReply r;
  r.raw(R"({"error":{"message":"bad"}})");
  server.enqueue(r);
  auto s = send_chat_request(server.base_url(), "k", basic());
  ASSERT_TRUE(s);
  auto c = next_stream_chunk(*s);
  // The outer value says that reading did not fail, and the empty inner one says that the stream
  // ended without a chunk.
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(SendChatRequest, ConnectionFailureAndWholeExchangeLimit) {
  std::string url;
  {
    // The server is destroyed at the end of this block, which leaves a URL whose port no longer
    // has a listener.
    FakeModelServer gone;
    url = gone.base_url();
  }
  auto refused = send_chat_request(url, "k", basic());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("LLM 请求失败: ")) << refused.error().text;
  EXPECT_NE(refused.error().text.find("connection"), std::string::npos) << refused.error().text;
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connection);
  EXPECT_EQ(refused.error().status, 0);

  // The limit covers the body too: a reply still streaming is cut.
  FakeModelServer server;
  FakeReply slow;
  slow.text("a").stall(std::chrono::seconds(5));
  server.enqueue(slow);
  ChatRequestSettings settings;
  // Well below the five-second stall, so the limit is what ends the read.
  settings.total_timeout = Millis(800);
  auto s = send_chat_request(server.base_url(), "k", basic(), settings);
  // The send succeeds because the reply has started. The timeout shows up only at the second read,
  // as a read error of the stream.
  ASSERT_TRUE(s);
  auto first = next_stream_chunk(*s);
  ASSERT_TRUE(first && *first);
  auto second = next_stream_chunk(*s);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("SSE 读取错误: ")) << second.error();
  EXPECT_NE(second.error().find("timeout"), std::string::npos) << second.error();
}

}  // namespace
}  // namespace fw
