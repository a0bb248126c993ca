#include <fmt/format.h>

#include "base/json.h"
#include "base/sse.h"
#include "base/utf8.h"
#include "node/internal.h"
#include "node/session.h"

namespace corvane::node {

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
  // Events end at an empty line (LF, CR LF or CR line ends); an event left
  // without its empty line when the body ends is dropped.
  fw::sse::EventReader events;
  auto last_flush = fw::clock::mono_now();
  std::optional<std::string> broke;
  while (!broke) {
    auto piece = body.next_chunk(reply->deadline, fw::CancelToken::none());
    if (!piece) {
      broke = piece.error().text;
      break;
    }
    if (!*piece) break;
    events.feed(**piece);
    for (;;) {
      auto ev = events.next();
      if (!ev) {
        broke = ev.error();  // an event past the reader's limit
        break;
      }
      if (!*ev) break;
      st.take_event(**ev);
    }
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
