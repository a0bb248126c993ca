// One streamed chat-completions request to an OpenAI-style endpoint. The
// caller reads the returned stream (stream_chunk.h); nothing here retries.
// Every call builds its own client; calls share nothing and may run at once
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/wait.h"
#include "llm_client/chat.h"

namespace fw {

// The task tier of a turn: it selects the route, prompt blocks, the run-time
// limit and the price. One byte; a value outside the four acts as the
// matching "any other tier" rule wherever one exists.
enum class Tier : std::uint8_t { Quick = 0, Standard = 1, Deep = 2, Task = 3 };

// One image of a turn.
struct Attachment {
  std::string data;       // the image bytes as Base64 text
  std::string mime_type;  // e.g. "image/png"
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::string reasoning_effort;  // "low", "medium" or "high"
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::vector<Attachment>> attachments;  // go to the last user message
  double temperature = 0.7;
  bool web_search = false;  // the endpoint's own search replaces the function tools
};

struct ChatRequestSettings {
  // Whole exchange, from connecting until the streamed body ends.
  Millis total_timeout{300'000};
  // One server-sent event larger than this fails the read.
  std::size_t max_event_bytes = sse::kDefaultMaxEventBytes;
};

// An open reply: bytes received but not yet cut into events, and the body.
struct ChatStream {
  sse::EventReader events;
  std::unique_ptr<http::Stream> body;
  bool ended = false;  // the body has ended; nothing more to read
};

// Texts of the failures (the first parts; the client's or server's text
// follows).
inline constexpr std::string_view kClientBuildFailed = "HTTP client 构建失败: ";
inline constexpr std::string_view kRequestFailed = "LLM 请求失败: ";

// A failed request: the text shown to people, and what happened, for the
// callers that decide on it (a retry).
struct ChatRequestError {
  std::string text;
  http::ErrorKind kind = http::ErrorKind::Other;  // Other for an error reply or a refused key
  int status = 0;  // the error reply's HTTP status; 0 when no reply head arrived
};

// The request body as a JSON tree (objects keep keys in byte order). Writes
// the info record about function tools when there are any.
json build_chat_request_body(const ChatRequest& req);

// POSTs "{base_url}/chat/completions" with "Authorization: Bearer {key}".
// Gives the open stream for a 2xx status, else an error whose text is "LLM
// 请求失败: …" (no response head) or "LLM 返回错误 {status}: {≤300 bytes of
// the body}".
// The wait for the response head (and an error reply's body) ends early
// when `token` is cancelled (kind Cancelled); the turn's own model request
// passes a token nobody cancels, as its send is not interrupted.
std::expected<ChatStream, ChatRequestError> send_chat_request(
    std::string_view base_url, std::string_view key, const ChatRequest& req,
    const ChatRequestSettings& settings = {}, const CancelToken& token = CancelToken::none());

}  // namespace fw
