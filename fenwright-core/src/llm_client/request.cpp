/*
 * Builds the JSON body of a streamed chat request, posts it and returns either the open stream or
 * an error. The key is checked before anything is built or opened. The body is then assembled in
 * steps where later ones overwrite earlier ones: web search replaces the tools, and images rewrite
 * a message already in the tree. A 2xx status hands the unread stream to the caller; for other
 * statuses a bounded part of the reply is read, logged and turned into the error text.
 */
#include "llm_client/request.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::string_view kUpstreamError = "LLM 返回错误 {}: {}";
constexpr std::string_view kLogToolsSent = "[llm] 发送 {} 个工具定义给上游";
constexpr std::string_view kLogUpstreamError =
    "[llm] 上游返回 {} | 请求体约 {} 字节 | tools={} | resp={}";

// Both limits cut the same decoded text: of a 900-byte error reply, at most 300 bytes reach the
// error text and at most 500 the log.
constexpr std::size_t kErrorTextMaxBytes = 300;
constexpr std::size_t kLogTextMaxBytes = 500;
// Only the first 500 bytes of a failure body are ever used; reading more would
// let an endless error body grow without bound until the exchange limit.
constexpr std::size_t kErrorBodyReadMaxBytes = 64 * 1024;

bool has_header_breaking_byte(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it and hold only CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Puts the images into the last message whose role is exactly "user".
void attach_images(json& messages, const std::vector<Attachment>& images) {
  if (!messages.is_array()) return;
  // Walks from the newest message back and stops at the first match, so earlier user messages keep
  // their plain string content. With no user message the tree stays as it was.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") {
      continue;
    }
    std::string text;
    // Content that is missing or not a string becomes an empty text part.
    if (auto c = it->find("content"); c != it->end() && c->is_string()) {
      text = c->get<std::string>();
    }
    json parts = json::array();
    // The text part comes first, then one part per image in order: "hi" with one PNG becomes a
    // text part "hi" and an image_url part starting "data:image/png;base64,".
    parts.push_back(json{{"type", "text"}, {"text", std::move(text)}});
    for (const auto& a : images) {
      parts.push_back(
          json{{"type", "image_url"},
               {"image_url", {{"url", fmt::format("data:{};base64,{}", a.mime_type, a.data)}}}});
    }
    (*it)["content"] = std::move(parts);
    return;
  }
}

}  // namespace

json build_chat_request_body(const ChatRequest& req) {
  json body = json::object();
  body["model"] = req.model;
  body["messages"] = chat_messages_to_json(req.messages);
  body["stream"] = true;
  body["temperature"] = double_value(req.temperature);
  body["stream_options"] = json{{"include_usage", true}};
  body["reasoning_effort"] = req.reasoning_effort;
  // An empty list counts as no list: neither tools nor tool_choice is written.
  if (req.tools && !req.tools->empty()) {
    log::info(log::kLlmClient, kLogToolsSent, req.tools->size());
    body["tools"] = tool_definitions_to_json(*req.tools);
    body["tool_choice"] = "auto";
  }
  if (req.web_search) {
    json entry = json::object();
    entry["type"] = "web_search";
    entry["web_search"] = json{{"enable", true}};
    // Has to follow the function-tool step, because the assignment replaces what that step wrote:
    // three function tools plus web search leave one entry.
    body["tools"] = json::array({std::move(entry)});
    body["tool_choice"] = "auto";
  }
  if (req.attachments && !req.attachments->empty()) {
    // Works on the tree inside body, so the messages in req stay unchanged.
    attach_images(body["messages"], *req.attachments);
  }
  return body;
}

std::expected<ChatStream, ChatRequestError> send_chat_request(std::string_view base_url,
                                                              std::string_view key,
                                                              const ChatRequest& req,
                                                              const ChatRequestSettings& settings,
                                                              const CancelToken& token) {
  // The key goes into a header; a line break in it could add headers of its
  // own, so such a key is never sent.
  if (has_header_breaking_byte(key)) {
    return std::unexpected(ChatRequestError{
        .text = fmt::format("{}invalid header value for Authorization: the key holds CR, LF or NUL",
                            kRequestFailed)});
  }

  const json body = build_chat_request_body(req);
  http::Request hr;
  hr.method = "POST";
  hr.url = fmt::format("{}/chat/completions", base_url);
  hr.total_timeout = settings.total_timeout;
  hr.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  http::set_json_body(hr, dump_json(body));

  // Bounded by its own time limit; cancellable only for callers that ask.
  auto opened = http::Stream::open(hr, token);
  if (!opened) {
    const http::Error& e = opened.error();
    // Setup failures get their own opening text; the kind is passed on unchanged for callers that
    // decide on a retry.
    const std::string_view head =
        e.kind == http::ErrorKind::Setup ? kClientBuildFailed : kRequestFailed;
    return std::unexpected(
        ChatRequestError{.text = fmt::format("{}{}", head, e.text), .kind = e.kind});
  }
  std::unique_ptr<http::Stream> stream = std::move(*opened);
  const int status = stream->status();
  // A 3xx status is not a success here and takes the error path below.
  if (status >= 200 && status <= 299) {
    ChatStream cs;
    cs.events = sse::EventReader(settings.max_event_bytes);
    cs.body = std::move(stream);
    return cs;
  }

  std::string text;
  // If this read fails or is cancelled, the text stays empty and the HTTP status is still logged
  // and returned. The deadline adds no limit of its own.
  if (auto all = stream->read_all(deadline_in(kForever), token, kErrorBodyReadMaxBytes)) {
    text = utf8::decode_lossy(*all);
  }
  const std::size_t tool_count = req.tools ? req.tools->size() : 0;
  const std::string status_text = http::status_text(status);
  log::error(log::kLlmClient, kLogUpstreamError, status_text, hr.body.size(), tool_count,
             utf8::cut_bytes(text, kLogTextMaxBytes));
  // The kind keeps its default Other, so a nonzero status is what tells an error reply from a
  // request that got no reply head.
  return std::unexpected(ChatRequestError{
      .text = fmt::format(kUpstreamError, status_text, utf8::cut_bytes(text, kErrorTextMaxBytes)),
      .status = status});
}

}  // namespace fw
