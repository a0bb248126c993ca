/*
 * Turns builder calls into a list of stream steps and plays one such list for each POST. The
 * FakeReply methods wrap their arguments in chat-completion JSON, frame it as a server-sent event
 * and append it; timing and connection steps join the same list. The server's handler records the
 * request, asks the responder, falls back to the queue, and then sends either a plain body or the
 * steps. One mutex guards the log, the queue and the responder.
 */
#include "testing/fake_model_server.h"

#include "base/json.h"

namespace fw::testing {
namespace {

// Wraps a delta as the sole choice: {"content":"hi"} becomes
// {"choices":[{"index":0,"delta":{"content":"hi"}}]}, with key order left to the JSON library.
std::string delta_chunk(json delta) {
  json choice = json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  json o = json::object();
  o["choices"] = json::array({std::move(choice)});
  return dump_json(o);
}

}  // namespace

FakeReply FakeReply::error(int status, std::string body) {
  FakeReply r;
  r.status_ = status;
  r.error_body_ = std::move(body);
  return r;
}

// Read when an event is appended, so steps already in the list keep their line endings.
FakeReply& FakeReply::crlf(bool on) {
  crlf_ = on;
  return *this;
}

FakeReply& FakeReply::event(const std::string& payload) {
  steps_.push_back(StreamStep::send(sse_event(payload, crlf_)));
  return *this;
}

FakeReply& FakeReply::reasoning(const std::string& text) {
  return event(delta_chunk(json{{"reasoning_content", text}}));
}

FakeReply& FakeReply::text(const std::string& text) {
  return event(delta_chunk(json{{"content", text}}));
}

// An id or name that is not given is left out of the JSON, while arguments is always present. A
// call can thus be scripted in pieces: the first with id and name, later ones with the same index
// and only more argument text.
FakeReply& FakeReply::tool_call(std::uint64_t index, std::optional<std::string> id,
                                std::optional<std::string> name, const std::string& arguments) {
  json entry = json::object();
  entry["index"] = index;
  if (id) entry["id"] = *id;
  json fn = json::object();
  if (name) fn["name"] = *name;
  fn["arguments"] = arguments;
  entry["function"] = std::move(fn);
  entry["type"] = "function";
  return event(delta_chunk(json{{"tool_calls", json::array({std::move(entry)})}}));
}

// finish_reason sits beside an empty delta in the choice, not inside it, which is why delta_chunk
// is not used.
FakeReply& FakeReply::finish(const std::string& reason) {
  json choice = json::object();
  choice["index"] = 0;
  choice["delta"] = json::object();
  choice["finish_reason"] = reason;
  return event(dump_json(json{{"choices", json::array({std::move(choice)})}}));
}

// Sent with an empty choices array. The reasoning count is reported separately and not added to
// the total: prompt 10, completion 5 and reasoning 3 give a total of 15.
FakeReply& FakeReply::usage(std::uint64_t prompt, std::uint64_t completion,
                            std::uint64_t reasoning) {
  json u = json::object();
  u["prompt_tokens"] = prompt;
  u["completion_tokens"] = completion;
  u["total_tokens"] = prompt + completion;
  u["completion_tokens_details"] = json{{"reasoning_tokens", reasoning}};
  return event(dump_json(json{{"choices", json::array()}, {"usage", std::move(u)}}));
}

FakeReply& FakeReply::billing(const std::string& tier, double charged, double balance) {
  json b = json::object();
  b["tier"] = tier;
  b["credits_charged"] = charged;
  b["balance"] = balance;
  return event(dump_json(json{{"corvane_billing", std::move(b)}}));
}

FakeReply& FakeReply::role_only() {
  return event(delta_chunk(json{{"role", "assistant"}}));
}

// A line that starts with a colon is a comment in server-sent events and carries no data, so it
// goes through raw() and must add its own blank line.
FakeReply& FakeReply::comment() {
  return raw(crlf_ ? ": keep-alive\r\n\r\n" : ": keep-alive\n\n");
}

FakeReply& FakeReply::done() {
  return event("[DONE]");
}

FakeReply& FakeReply::raw(std::string bytes) {
  steps_.push_back(StreamStep::send(std::move(bytes)));
  return *this;
}

FakeReply& FakeReply::pause(std::chrono::milliseconds d) {
  steps_.push_back(StreamStep::wait(d));
  return *this;
}

FakeReply& FakeReply::hold(std::shared_ptr<const std::atomic<bool>> release,
                           std::chrono::milliseconds max) {
  // The step shares ownership of the flag, so the flag lives at least as long as the script.
  steps_.push_back(StreamStep::hold(std::move(release), max));
  return *this;
}

FakeReply& FakeReply::stall(std::chrono::milliseconds max) {
  steps_.push_back(StreamStep::stall(max));
  return *this;
}

FakeReply& FakeReply::drop() {
  steps_.push_back(StreamStep::drop());
  return *this;
}

FakeModelServer::FakeModelServer() {
  server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest got;
    got.path = req.path;
    got.body = req.body;
    got.has_authorization = req.has_header("Authorization");
    got.authorization = req.get_header_value("Authorization");
    got.content_type = req.get_header_value("Content-Type");
    std::optional<FakeReply> reply;
    Responder responder;
    {
      std::lock_guard lock(mu_);
      // Recorded before any reply is chosen, so requests() already includes this one while the
      // responder runs, and also when the answer is the 500.
      received_.push_back(got);
      responder = responder_;
    }
    // Called on a copy and without mu_, so a responder may itself call enqueue() or requests()
    // without deadlock. An empty result falls through to the queue.
    if (responder) reply = responder(got);
    if (!reply) {
      std::lock_guard lock(mu_);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (!reply) {
      res.status = 500;
      res.set_content("no scripted reply", "text/plain");
      return;
    }
    const bool success = reply->status() >= 200 && reply->status() <= 299;
    // A success status with no steps does not come this way; it is served as a stream with nothing
    // in it.
    if (!success && reply->steps().empty()) {
      res.status = reply->status();
      res.set_content(reply->error_body(), "application/json");
      return;
    }
    serve_stream(res, reply->status(), "text/event-stream", reply->steps());
  });
  server_.start();
}

FakeModelServer::~FakeModelServer() {
  // Stopped here because mu_ and the queues are declared after server_ and so are destroyed before
  // it, while the handler uses them.
  server_.stop();
}

// An empty responder turns the hook off, and replies come from the queue alone.
void FakeModelServer::set_responder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeModelServer::enqueue(FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<ReceivedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

}  // namespace fw::testing
