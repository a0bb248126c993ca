// Fake OpenAI-style chat-completions service on 127.0.0.1. Each POST takes the
// next scripted reply (a streamed body of server-sent events, or an error
// status); the requests are recorded. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace fw::testing {

// One scripted reply. The builders append events or steps in call order. An
// error reply sends its body whole, unless steps were added to it: then they
// are played under the error status (e.g. a body that drops).
class FakeReply {
 public:
  FakeReply() = default;
  static FakeReply error(int status, std::string body);

  FakeReply& crlf(bool on = true);  // frame later events with "\r\n\r\n"
  FakeReply& reasoning(const std::string& text);
  FakeReply& text(const std::string& text);
  FakeReply& tool_call(std::uint64_t index, std::optional<std::string> id,
                       std::optional<std::string> name, const std::string& arguments);
  FakeReply& finish(const std::string& reason);
  FakeReply& usage(std::uint64_t prompt, std::uint64_t completion, std::uint64_t reasoning);
  FakeReply& billing(const std::string& tier, double charged, double balance);
  FakeReply& role_only();                        // a delta with only a role: yields nothing
  FakeReply& comment();                          // ": keep-alive"
  FakeReply& done();                             // "data: [DONE]"
  FakeReply& event(const std::string& payload);  // any data payload
  FakeReply& raw(std::string bytes);             // bytes as they are
  FakeReply& pause(std::chrono::milliseconds d);
  // Waits until `release` is set, at most `max`.
  FakeReply& hold(std::shared_ptr<const std::atomic<bool>> release,
                  std::chrono::milliseconds max = std::chrono::seconds(60));
  FakeReply& stall(std::chrono::milliseconds max = std::chrono::seconds(30));
  FakeReply& drop();  // close mid-body

  int status() const { return status_; }
  const std::vector<StreamStep>& steps() const { return steps_; }
  const std::string& error_body() const { return error_body_; }

 private:
  int status_ = 200;
  bool crlf_ = false;
  std::string error_body_;
  std::vector<StreamStep> steps_;
};

struct ReceivedRequest {
  std::string path;
  std::string body;
  std::string authorization;  // empty when the header was absent
  bool has_authorization = false;
  std::string content_type;
};

class FakeModelServer {
 public:
  FakeModelServer();  // listening on return
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // Replies are served in the order enqueued; with none left the server
  // answers 500 "no scripted reply".
  void enqueue(FakeReply reply);
  // Asked first for every request, on the server's thread while the client
  // waits for the answer: a reply it gives is served instead of the queue's.
  using Responder = std::function<std::optional<FakeReply>(const ReceivedRequest&)>;
  void set_responder(Responder responder);
  std::string base_url() const { return server_.base_url(); }
  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;

 private:
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::deque<FakeReply> replies_;
  Responder responder_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace fw::testing
