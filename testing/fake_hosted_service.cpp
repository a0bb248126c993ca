/*
 * Answers HTTP routes from scripted replies. Each route's handler first records the request, then
 * answers with the next queued reply, the route's set reply or a default one, in that order. One
 * mutex guards the scripts, the log and the stop flag, and a condition variable cuts delayed
 * replies short when the fake stops.
 */
#include "testing/fake_hosted_service.h"

#include <string_view>
#include <utility>

namespace fw::testing {

FakeHostedService::FakeHostedService() {
  auto& s = server_.server();
  auto route = [this](HostedRoute r) {
    return [this, r](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer(r, req, res);
    };
  };
  s.Post("/api/auth/login", route(HostedRoute::Login));
  s.Post("/api/keys", route(HostedRoute::Keys));
  s.Get("/api/my/earnings", route(HostedRoute::Earnings));
  s.Get("/v1/models", route(HostedRoute::Models));
  s.Get("/v1/balance", route(HostedRoute::Balance));
  s.Post("/api/usdt/order", route(HostedRoute::Order));
  s.Post("/v1/chat/completions", route(HostedRoute::Chat));
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 404;
    res.set_content(R"({"error":"no such route"})", "application/json");
  };
  // httplib matches the decoded path; the status route takes exactly one
  // segment of the path as it was sent.
  s.Get(R"(/api/usdt/status/.*)", [this, unknown](const httplib::Request& req,
                                                  httplib::Response& res) {
    // The check runs on the undecoded target: an id sent as "a%2Fb" is one segment and passes,
    // while "a/b" or an added query gets the 404.
    constexpr std::string_view kPrefix = "/api/usdt/status/";
    const std::string_view raw = req.target;
    if (!raw.starts_with(kPrefix) ||
        raw.substr(kPrefix.size()).find_first_of("/?#") != std::string_view::npos) {
      unknown(req, res);
      return;
    }
    record(req);
    answer(HostedRoute::OrderStatus, req, res);
  });
  // The catch-alls come last because httplib takes the first handler that matches, in the order of
  // registration.
  s.Get(".*", unknown);
  s.Post(".*", unknown);
  server_.start();
}

FakeHostedService::~FakeHostedService() {
  stop();
}

void FakeHostedService::stop() {
  {
    std::lock_guard l(m_);
    // Set under the lock so that a waiting reply cannot miss it between testing the flag and going
    // to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void FakeHostedService::set_reply(HostedRoute route, HostedReply reply) {
  std::lock_guard l(m_);
  replies_[route] = std::move(reply);
}

void FakeHostedService::queue_reply(HostedRoute route, HostedReply reply) {
  std::lock_guard l(m_);
  queued_[route].push_back(std::move(reply));
}

std::string FakeHostedService::root_url() const {
  return server_.base_url();
}

std::string FakeHostedService::api_base() const {
  return server_.base_url() + "/v1";
}

std::vector<RecordedRequest> FakeHostedService::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

void FakeHostedService::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.target.empty() ? req.path : req.target;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.content_type = req.get_header_value("Content-Type");
  r.body = req.body;
  std::lock_guard l(m_);
  requests_.push_back(std::move(r));
}

// A queued reply is moved out and used up, while the set reply is copied and stays for later
// requests. With neither, the client gets 200 and "{}".
void FakeHostedService::answer(HostedRoute route, const httplib::Request&,
                               httplib::Response& res) {
  HostedReply reply;
  {
    std::unique_lock l(m_);
    if (auto q = queued_.find(route); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto it = replies_.find(route); it != replies_.end()) {
      reply = it->second;
    }
    if (reply.delay.count() > 0) {
      // Waiting releases m_, so other requests go on meanwhile. A stop ends the wait early, and
      // the reply is still handed on.
      cv_.wait_for(l, reply.delay, [this] { return stopping_; });
    }
  }
  if (!reply.steps.empty()) {
    serve_stream(res, reply.status, reply.content_type, std::move(reply.steps));
    return;
  }
  // The first half of the body goes out before the stall: "{}" sends "{". Steps take precedence,
  // so stall_body has no effect when both are set.
  if (reply.stall_body) {
    serve_stream(res, reply.status, reply.content_type,
                 {StreamStep::send(reply.body.substr(0, reply.body.size() / 2)),
                  StreamStep::stall()});
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

}  // namespace fw::testing
