#include "node/session.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"
#include "base/wait.h"
#include "node/internal.h"

namespace corvane::node {

namespace {

bool stop_seen(const SharedNode& node, const fw::CancelToken& stop) {
  return StateLock(node)->stop_requested || stop.is_cancelled();
}

// A non-streamed task: the reply, or the failure text.
void run_whole_task(const NodeSessionArgs& a, const std::string& peer_id,
                    const std::string& task_id, const json& messages) {
  const NodeSettings& s = a.node->settings;
  const auto t0 = fw::clock::mono_now();
  auto fail = [&](const std::string& e) {
    (void)post_to_service(s, "/task/result",
                    json{{"latency_ms", 0},
                         {"peer_id", peer_id},
                         {"result", json{{"error", e}}},
                         {"success", false},
                         {"task_id", task_id}});
    emit(a.app, json{{"kind", "error"}, {"message", e}, {"where", "infer"}});
  };
  auto reply = send_local_chat(s, messages, a.port, false);
  if (!reply) return fail(reply.error());
  // An error answer is a failed task, not a result.
  auto text = read_local_reply(s, *reply);
  if (!text) return fail(text.error());
  WholeResult whole = whole_result(*text);
  record_node_task(a.node, whole.tokens);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           fw::clock::mono_now() - t0)
                           .count();
  (void)post_to_service(s, "/task/result",
                  json{{"latency_ms", static_cast<std::uint64_t>(latency)},
                       {"peer_id", peer_id},
                       {"result", std::move(whole.result)},
                       {"success", true},
                       {"task_id", task_id}});
  emit(a.app, json{{"kind", "done"}, {"task_id", task_id}, {"tokens", whole.tokens}});
}

// What the node service answered to the registration or a poll. A status
// outside 2xx is a refusal, kept until a poll is answered inside 2xx; the
// page hears of each change ({"kind":"service","refusal":text or null}), not
// of every poll. A request that got no answer changes nothing. A session
// that has been stopped or replaced writes nothing more.
void note_service_answer(const NodeSessionArgs& a, const fw::CancelToken& stop,
                         const fw::http::Response& answer, bool poll) {
  const bool refused = answer.status < 200 || answer.status > 299;
  if (!refused && !poll) return;
  std::optional<std::string> refusal;
  if (refused) refusal = service_refusal_text(answer.status, answer.body);
  {
    StateLock in(a.node);
    if (stop.is_cancelled() || in->stop_requested || in->service_refusal == refusal) return;
    in->service_refusal = refusal;
  }
  emit(a.app, json{{"kind", "service"}, {"refusal", refusal ? json(*refusal) : json(nullptr)}});
}

}  // namespace

std::optional<PolledTask> polled_task(std::string_view reply_body) {
  auto v = fw::parse_json(reply_body);
  if (!v || !v->is_object() || !v->contains("task_id")) return std::nullopt;
  const json& task = *v;
  const json& id = task["task_id"];
  PolledTask out;
  if (id.is_string()) out.task_id = id.get<std::string>();
  out.messages = task.contains("messages") ? task["messages"] : json::array();
  out.stream = task.contains("stream") && task["stream"].is_boolean() && task["stream"].get<bool>();
  return out;
}

WholeResult whole_result(std::string_view body) {
  WholeResult out{json{{"error", "bad json"}}, 0};
  if (auto v = fw::parse_json(body)) out.result = std::move(*v);
  static const json::json_pointer kTokens("/usage/completion_tokens");
  if (out.result.contains(kTokens)) {
    const json& n = out.result[kTokens];
    if (n.is_number_unsigned()) out.tokens = n.get<std::uint64_t>();
  }
  return out;
}

json register_body(const NodeSessionArgs& a, const std::string& peer_id) {
  return json{{"api_key", a.api_key},
              {"expert_type", "general"},
              {"hardware", json{{"source", "corvane-desktop"}}},
              {"mock", false},
              {"model_name", a.model_id},
              {"peer_id", peer_id},
              {"tier", a.tier}};
}

void run_node_session(const NodeSessionArgs& a, const fw::CancelToken& stop) {
  const NodeSettings& s = a.node->settings;
  const std::string peer_id = node_peer_id();
  {
    StateLock in(a.node);
    if (!stop.is_cancelled()) {
      in->peer_id = peer_id;
      in->service_refusal.reset();
    }
  }
  if (auto reg = post_to_service(s, "/register", register_body(a, peer_id))) {
    note_service_answer(a, stop, *reg, false);
  }

  while (!stop_seen(a.node, stop)) {
    fw::http::Request poll;
    poll.url = s.node_service_base + "/task/poll/" + fw::http::encode_path_segment(peer_id);
    poll.total_timeout = s.service_timeout;
    poll.max_body_bytes = s.max_service_reply_bytes;
    auto got = fw::http::fetch(poll, stop);
    if (!got) {
      fw::sleep_for(s.poll_failed_pause, stop);
      continue;
    }
    note_service_answer(a, stop, *got, true);
    // A reply past its bound is one that cannot be read: idle, never a task
    // cut short.
    auto task = got->body_truncated ? std::nullopt : polled_task(got->body);
    if (!task) {
      fw::sleep_for(s.poll_idle_pause, stop);
      continue;
    }
    emit(a.app, json{{"kind", "task"}, {"stream", task->stream}, {"task_id", task->task_id}});
    if (task->stream) {
      relay_stream_task(RelayTask{task->task_id, peer_id, task->messages, a.port, a.node, a.app});
    } else {
      run_whole_task(a, peer_id, task->task_id, task->messages);
    }
  }
  emit(a.app, json{{"kind", "stopped"}});
}

void spawn_node_session(NodeSessionArgs args) {
  fw::CancelToken stop;
  {
    StateLock in(args.node);
    // One session at a time: an older one still inside a task or a wait ends.
    in->session_stop.cancel();
    in->session_stop = stop;
  }
  fw::spawn_task("node-session", [args = std::move(args), stop] {
    run_node_session(args, stop);
  }).detach();
}

}  // namespace corvane::node
