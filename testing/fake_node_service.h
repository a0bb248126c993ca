// Fakes of the local node's peers on 127.0.0.1:
// - FakeNodeService: the node service under "/node": records every
//   register, poll, result and chunk request (with its arrival time) and
//   answers polls from a script (then a default reply, idle unless set);
//   the answer to a post may be scripted as a stream or a status.
// - FakeLocalChat: a local chat server at "/v1/chat/completions" that records
//   request bodies and plays a scripted reply (whole, or streamed in steps).
// Thread-safe; replies may change at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace fw::testing {

struct NodeServiceRequest {
  std::string method;
  std::string path;  // without the "/node" base
  std::string body;
  std::string content_type;
  bool has_authorization = false;
  std::chrono::steady_clock::time_point at;
};

struct PollReply {
  int status = 200;
  std::string body = R"({"status":"idle"})";
  std::chrono::milliseconds delay{0};  // before answering (longer than the client's limit: a failed poll)
};

class FakeNodeService {
 public:
  FakeNodeService();   // started
  ~FakeNodeService();  // stops the server before its state goes
  std::string base_url() const { return server_.base_url() + "/node"; }
  void push_poll(PollReply reply);
  // The answer to polls once the script is used up (at first: idle).
  void set_poll_default(PollReply reply);
  // The answer to every later POST to path ("/register", "/task/result",
  // "/task/chunk"), played as a streamed body; none: a small JSON object.
  void set_post_reply(const std::string& path, std::vector<StreamStep> steps);
  // The same as a whole answer with its status (a refusal, say).
  void set_post_status(const std::string& path, int status, std::string body);
  std::vector<NodeServiceRequest> requests() const;
  std::vector<NodeServiceRequest> requests_to(const std::string& path) const;
  // Waits until pred holds for the recorded requests (false on time-out).
  bool wait_until(const std::function<bool(const std::vector<NodeServiceRequest>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void record(const httplib::Request& req, std::string path);
  LoopbackServer server_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<PollReply> polls_;
  PollReply poll_default_;
  std::map<std::string, std::vector<StreamStep>> post_replies_;
  std::map<std::string, std::pair<int, std::string>> post_statuses_;
  std::vector<NodeServiceRequest> requests_;
};

class FakeLocalChat {
 public:
  FakeLocalChat();   // started
  ~FakeLocalChat();  // stops the server before its state goes
  int port() const { return server_.port(); }
  // A whole reply.
  void set_reply(int status, std::string body);
  // A streamed reply played step by step.
  void set_stream(int status, std::vector<StreamStep> steps, BodyEnd end = BodyEnd::Chunked);
  std::vector<std::string> bodies() const;

 private:
  LoopbackServer server_;
  mutable std::mutex m_;
  int status_ = 200;
  std::string body_ = "{}";
  bool streamed_ = false;
  BodyEnd end_ = BodyEnd::Chunked;
  std::vector<StreamStep> steps_;
  std::vector<std::string> bodies_;
};

}  // namespace fw::testing
