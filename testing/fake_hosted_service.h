// Fake of the hosted service on 127.0.0.1: the account side (sign-in, key,
// earnings on the API root; models and balance on the API base "<root>/v1")
// and the web application's top-up orders and their status, all on one
// server. Every reply is scripted per route, every request recorded (the
// path as it was sent, before any decoding). Unknown paths answer 404 and
// are recorded too. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_services.h"
#include "testing/http_server.h"

namespace fw::testing {

enum class HostedRoute {
  Login,        // POST /api/auth/login
  Keys,         // POST /api/keys
  Earnings,     // GET  /api/my/earnings
  Models,       // GET  /v1/models
  Balance,      // GET  /v1/balance
  Order,        // POST /api/usdt/order
  OrderStatus,  // GET  /api/usdt/status/<order id>
  Chat,         // POST /v1/chat/completions (the hosted models' replies)
};

struct HostedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Wait this long before answering (the wait ends when the fake stops).
  std::chrono::milliseconds delay{0};
  // Send the status and headers, then hold the body back (until the client
  // goes away or the fake stops).
  bool stall_body = false;
  // When not empty, the body is played as these steps (a streamed chat
  // reply, for instance FakeReply::steps()) and `body` is not sent.
  std::vector<StreamStep> steps;
};

class FakeHostedService {
 public:
  FakeHostedService();   // started
  ~FakeHostedService();  // releases waiting replies, stops the server
  FakeHostedService(const FakeHostedService&) = delete;
  FakeHostedService& operator=(const FakeHostedService&) = delete;

  // The route's reply from now on.
  void set_reply(HostedRoute route, HostedReply reply);
  // Replies used once each, in order, before the route's set reply.
  void queue_reply(HostedRoute route, HostedReply reply);

  std::string root_url() const;  // "http://127.0.0.1:<port>": API root and web application
  std::string api_base() const;  // root_url() + "/v1"

  std::vector<RecordedRequest> requests() const;  // in arrival order
  void stop();  // the port then refuses connections

 private:
  void answer(HostedRoute route, const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);

  LoopbackServer server_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<HostedRoute, HostedReply> replies_;
  std::map<HostedRoute, std::deque<HostedReply>> queued_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace fw::testing
