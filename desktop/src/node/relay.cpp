#include <fmt/format.h>

#include "base/json.h"
#include "base/saturate.h"
#include "base/utf8.h"
#include "node/internal.h"
#include "node/session.h"

namespace corvane::node {

namespace {

// As much of an error answer as is ever shown, and as is read for it.
constexpr std::size_t kErrorTextMaxBytes = 300;
constexpr std::size_t kErrorBodyReadMaxBytes = 64 * 1024;

}  // namespace

std::string local_reply_too_large_message(std::size_t limit) {
  return fmt::format("local server reply larger than {} bytes", limit);
}

std::string local_error_text(int status, std::string_view body) {
  const std::string text = fw::utf8::decode_lossy(body);
  // The cut comes before the trim, so leading blanks use up part of the 300 bytes: 300 spaces
  // followed by text give the status alone.
  const std::string_view shown = fw::utf8::trim(fw::utf8::cut_bytes(text, kErrorTextMaxBytes));
  const std::string status_line = fw::http::status_text(status);
  if (shown.empty()) return fmt::format("local server answered HTTP {}", status_line);
  return fmt::format("local server answered HTTP {}: {}", status_line, shown);
}

json local_chat_body(const json& messages, bool stream) {
  return json{{"max_tokens", 512},
              {"messages", messages},
              {"model", "local"},
              {"stream", stream},
              {"temperature", 0.7}};
}

std::expected<LocalReply, std::string> send_local_chat(const NodeSettings& s,
                                                       const json& messages, std::uint16_t port,
                                                       bool stream) {
  fw::http::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  fw::http::set_json_body(req, fw::dump_json(local_chat_body(messages, stream)));
  req.total_timeout = s.local_chat_timeout;
  // Taken before the connection opens, so time spent waiting for the reply's headers is not given
  // back to the reading of the body.
  const auto deadline = fw::deadline_in(s.local_chat_timeout);
  auto opened = fw::http::Stream::open(req, fw::CancelToken::none());
  if (!opened) return std::unexpected(opened.error().text);
  return LocalReply{std::move(*opened), deadline};
}

std::expected<std::string, std::string> read_local_reply(const NodeSettings& s, LocalReply& reply) {
  auto& body = *reply.body;
  const bool ok = body.status() >= 200 && body.status() <= 299;
  const std::size_t limit = ok ? s.max_local_reply_bytes : kErrorBodyReadMaxBytes;
  // One byte past the limit is asked for, to tell a full body from an oversized one: with a limit
  // of 1000, a body of 1000 bytes passes and one that yields 1001 is refused. The saturating add
  // keeps the largest limit from wrapping to 0.
  auto text = body.read_all(reply.deadline, fw::CancelToken::none(), fw::saturating_add(limit, 1));
  // An error answer whose body breaks off still names its status.
  if (!ok) return std::unexpected(local_error_text(body.status(), text ? *text : ""));
  if (!text) return std::unexpected(text.error().text);
  if (text->size() > limit) return std::unexpected(local_reply_too_large_message(limit));
  return std::move(*text);
}

std::string service_refusal_text(int status, std::string_view body) {
  const std::string text = fw::utf8::decode_lossy(body);
  const std::string_view shown = fw::utf8::trim(fw::utf8::cut_bytes(text, kErrorTextMaxBytes));
  const std::string status_line = fw::http::status_text(status);
  if (shown.empty()) return fmt::format("HTTP {}", status_line);
  return fmt::format("HTTP {}: {}", status_line, shown);
}

std::expected<fw::http::Response, fw::http::Error> post_to_service(const NodeSettings& s,
                                                                   const std::string& path,
                                                                   const json& body) {
  fw::http::Request req;
  req.method = "POST";
  // Joined without a separator, so the path brings its own leading slash, as "/task/chunk" does.
  req.url = s.node_service_base + path;
  fw::http::set_json_body(req, fw::dump_json(body));
  req.total_timeout = s.service_timeout;
  req.max_body_bytes = s.max_service_reply_bytes;
  return fw::http::fetch(req, fw::CancelToken::none());
}

// A piece may complete no event or several, so the reader is drained on each call. On an error,
// deltas of events taken earlier stay pending and can still be sent.
std::expected<void, std::string> RelayReader::feed(std::string_view bytes) {
  events_.feed(bytes);
  for (;;) {
    auto ev = events_.next();
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) return {};
    take_event(**ev);
  }
}

void RelayReader::take_event(std::string_view raw) {
  // Decoded per event, not per piece: a multi-byte character split between two pieces is whole
  // again here.
  const std::string event = fw::utf8::decode_lossy(raw);
  std::size_t start = 0;
  // For "a\nb" (size 3) the lines start at 0 and 2, then start becomes 4 and the loop ends. A
  // trailing newline only adds an empty line, which take_line ignores.
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    if (end == std::string::npos) end = event.size();
    take_line(fw::utf8::trim(std::string_view(event).substr(start, end - start)));
    start = end + 1;
  }
}

void RelayReader::take_line(std::string_view line) {
  if (!line.starts_with("data:")) return;
  const std::string_view payload = fw::utf8::trim(line.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  auto v = fw::parse_json(payload);
  if (!v) return;
  if (v->is_object()) {
    auto u = v->find("usage");
    // A null "usage" does not wipe out a value that came earlier; a later non-null one replaces
    // it.
    if (u != v->end() && !u->is_null()) usage_ = *u;
  }
  static const json::json_pointer kContent("/choices/0/delta/content");
  // Checked first because operator[] with a pointer would add the missing parts to a non-const
  // value. An event with empty "choices" is passed over here.
  if (v->contains(kContent)) {
    const json& c = (*v)[kContent];
    if (c.is_string() && !c.get_ref<const std::string&>().empty()) {
      // Counts deltas, not tokens: "Hello world" in one delta adds 1.
      ++count_;
      pending_ += c.get_ref<const std::string&>();
    }
  }
}

namespace {

std::uint64_t whole_millis_since(fw::clock::MonoTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(fw::clock::mono_now() - t).count());
}

}  // namespace

void relay_stream_task(const RelayTask& t) {
  const NodeSettings& s = t.node->settings;
  const auto start = fw::clock::mono_now();
  auto chunk = [&](json body) {
    body["peer_id"] = t.peer_id;
    body["task_id"] = t.task_id;
    (void)post_to_service(s, "/task/chunk", body);
  };
  auto reply = send_local_chat(s, t.messages, t.port, true);
  if (!reply) {
    chunk(json{{"error", reply.error()}});
    return;
  }
  auto& body = *reply->body;
  if (body.status() < 200 || body.status() > 299) {
    // An error is certain here, because read_local_reply fails for the same statuses outside 200
    // to 299; the two ranges must stay equal, since error() is read unchecked.
    auto failed = read_local_reply(s, *reply);
    chunk(json{{"error", failed.error()}});
    return;
  }

  // Events end at an empty line (LF, CR LF or CR line ends); an event left
  // without its empty line when the body ends is dropped.
  RelayReader reader;
  auto last_flush = fw::clock::mono_now();
  std::optional<std::string> broke;
  while (!broke) {
    auto piece = body.next_chunk(reply->deadline, fw::CancelToken::none());
    if (!piece) {
      broke = piece.error().text;
      break;
    }
    if (!*piece) break;
    if (auto fed = reader.feed(**piece); !fed) broke = fed.error();  // an event past the limit
    // Looked at only when a piece arrives, so text gathered before a silence waits for the next
    // piece or the end of the loop. The comparison is strict: with a count of 100, a flush needs
    // at least 101 ms.
    if (reader.has_pending() && whole_millis_since(last_flush) >
                                    static_cast<std::uint64_t>(s.chunk_interval.count())) {
      chunk(json{{"delta", reader.take_pending()}});
      // Read again after the post, which blocks, so the interval runs from the end of the sending.
      last_flush = fw::clock::mono_now();
    }
  }
  // Without framing the connection's close is the only end, and a cut looks
  // the same: such a stream is whole only once "[DONE]" came.
  if (!broke && body.delimited_by_close() && !reader.done_seen()) broke = kStreamCut;
  // Sent before the closing chunk on both outcomes, so the receiver gets the text that came ahead
  // of a break.
  if (reader.has_pending()) chunk(json{{"delta", reader.take_pending()}});
  if (broke) {
    // An answer cut short is not a finished task.
    chunk(json{{"error", *broke}});
    return;
  }
  json usage = reader.usage();
  if (usage.is_null()) {
    // Stands in when the server sent no usage: 12 deltas give 12 completion tokens, 0 prompt
    // tokens and a total of 12.
    usage = json{{"completion_tokens", reader.count()}, {"prompt_tokens", 0},
                 {"total_tokens", reader.count()}};
  }
  record_node_task(t.node, reader.count());
  chunk(json{{"finish", true}, {"latency_ms", whole_millis_since(start)}, {"usage", usage}});
  emit(t.app, json{{"kind", "done"}, {"task_id", t.task_id}, {"tokens", reader.count()}});
}

}  // namespace corvane::node
