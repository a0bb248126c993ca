#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "node/internal.h"
#include "node/session.h"

namespace corvane::node {

void SseEvents::feed(std::string_view bytes) {
  // Drop consumed bytes once they are most of the buffer: linear overall.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> SseEvents::next() {
  for (;;) {
    const std::size_t eol = buf_.find_first_of("\r\n", scan_);
    if (eol == std::string::npos) {
      scan_ = buf_.size();
      return std::nullopt;
    }
    std::size_t after = eol + 1;
    if (buf_[eol] == '\r') {
      if (after == buf_.size() && !ended_) {
        // A CR at the end of what has arrived may be the first half of CR LF.
        scan_ = eol;
        return std::nullopt;
      }
      if (after < buf_.size() && buf_[after] == '\n') ++after;
    }
    std::string_view line(buf_.data() + pos_, eol - pos_);
    pos_ = scan_ = after;
    if (line.empty()) {
      if (!has_line_) continue;
      has_line_ = false;
      return std::exchange(event_, {});
    }
    if (has_line_) event_ += '\n';
    event_.append(line);
    has_line_ = true;
  }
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
  const auto deadline = fw::deadline_in(s.local_chat_timeout);
  auto opened = fw::http::Stream::open(req, fw::CancelToken::none());
  if (!opened) return std::unexpected(opened.error().text);
  return LocalReply{std::move(*opened), deadline};
}

// POSTs a JSON body to the node service and waits; the outcome is not looked at.
void post_to_service(const NodeSettings& s, const std::string& path, const json& body) {
  fw::http::Request req;
  req.method = "POST";
  req.url = s.node_service_base + path;
  fw::http::set_json_body(req, fw::dump_json(body));
  req.total_timeout = s.service_timeout;
  (void)fw::http::fetch(req, fw::CancelToken::none());
}

namespace {

std::uint64_t whole_millis_since(fw::clock::MonoTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(fw::clock::mono_now() - t).count());
}

struct RelayState {
  std::string pending;
  std::uint64_t count = 0;
  json usage = nullptr;

  void take_event(std::string_view raw) {
    const std::string event = fw::utf8::decode_lossy(raw);
    std::size_t start = 0;
    while (start <= event.size()) {
      std::size_t end = event.find('\n', start);
      if (end == std::string::npos) end = event.size();
      take_line(fw::utf8::trim(std::string_view(event).substr(start, end - start)));
      start = end + 1;
    }
  }

  void take_line(std::string_view line) {
    if (!line.starts_with("data:")) return;
    const std::string_view payload = fw::utf8::trim(line.substr(5));
    if (payload == "[DONE]") return;
    auto v = fw::parse_json(payload);
    if (!v) return;
    if (v->is_object()) {
      auto u = v->find("usage");
      if (u != v->end() && !u->is_null()) usage = *u;
    }
    static const json::json_pointer kContent("/choices/0/delta/content");
    if (v->contains(kContent)) {
      const json& c = (*v)[kContent];
      if (c.is_string() && !c.get_ref<const std::string&>().empty()) {
        ++count;
        pending += c.get_ref<const std::string&>();
      }
    }
  }
};

}  // namespace

void relay_stream_task(const RelayTask& t) {
  const NodeSettings& s = t.node->settings;
  const auto start = fw::clock::mono_now();
  auto chunk = [&](json body) {
    body["peer_id"] = t.peer_id;
    body["task_id"] = t.task_id;
    post_to_service(s, "/task/chunk", body);
  };
  auto reply = send_local_chat(s, t.messages, t.port, true);
  if (!reply) {
    chunk(json{{"error", reply.error()}});
    return;
  }
  auto& body = *reply->body;
  if (body.status() < 200 || body.status() > 299) {
    chunk(json{{"error", fmt::format("local server answered HTTP {}",
                                     fw::http::status_text(body.status()))}});
    return;
  }

  RelayState st;
  SseEvents events;
  auto last_flush = fw::clock::mono_now();
  std::optional<std::string> broke;
  for (;;) {
    auto piece = body.next_chunk(reply->deadline, fw::CancelToken::none());
    if (!piece) {
      broke = piece.error().text;
      break;
    }
    if (!*piece) {
      events.finish();
      while (auto ev = events.next()) st.take_event(*ev);
      break;
    }
    events.feed(**piece);
    while (auto ev = events.next()) st.take_event(*ev);
    if (!st.pending.empty() && whole_millis_since(last_flush) >
                                   static_cast<std::uint64_t>(s.chunk_interval.count())) {
      chunk(json{{"delta", std::exchange(st.pending, {})}});
      last_flush = fw::clock::mono_now();
    }
  }
  if (!st.pending.empty()) chunk(json{{"delta", std::exchange(st.pending, {})}});
  if (broke) {
    // An answer cut short is not a finished task.
    chunk(json{{"error", *broke}});
    return;
  }
  if (st.usage.is_null()) {
    st.usage = json{{"completion_tokens", st.count}, {"prompt_tokens", 0},
                    {"total_tokens", st.count}};
  }
  record_node_task(t.node, st.count);
  chunk(json{{"finish", true}, {"latency_ms", whole_millis_since(start)}, {"usage", st.usage}});
  emit(t.app, json{{"kind", "done"}, {"task_id", t.task_id}, {"tokens", st.count}});
}

}  // namespace corvane::node
