/*
 * Scripted HTTP peers for tests: handlers registered in the constructors run on the server's
 * threads, while the test changes replies and reads recordings from its own. Script and recordings
 * are shared under m_. A handler records the request before it answers, so a test may see a
 * request whose reply is still pending. Routes are in place before start(), and the destructors
 * stop the server while the members the handlers use still exist.
 */
#include "testing/fake_node_service.h"

#include <optional>

#include "testing/eventually.h"

namespace fw::testing {

FakeNodeService::FakeNodeService() {
  auto& s = server_.server();
  s.Get(R"(/node/task/poll/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    // The captured tail becomes part of the recorded path: a poll of /node/task/poll/abc is stored
    // as "/task/poll/abc".
    record(req, "/task/poll/" + req.matches[1].str());
    PollReply reply;
    {
      // The reply is copied out and the lock dropped before the delay below; held through it, a
      // slow poll would block recording and the setters.
      std::lock_guard l(m_);
      reply = poll_default_;
      if (!polls_.empty()) {
        // Each pushed reply serves one poll: after two pushes, the third poll gets the default.
        reply = polls_.front();
        polls_.pop_front();
      }
    }
    // In slices, so a stopping server is not held up.
    (void)eventually([&] { return !server_.server().is_running(); }, reply.delay,
                     std::chrono::milliseconds(5));
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  for (const char* p : {"/register", "/task/result", "/task/chunk"}) {
    const std::string path = p;
    s.Post("/node" + path, [this, path](const httplib::Request& req, httplib::Response& res) {
      record(req, path);
      std::optional<std::vector<StreamStep>> steps;
      std::optional<std::pair<int, std::string>> whole;
      {
        std::lock_guard l(m_);
        // Copied, not moved out of the map, so the same script plays again for the next post.
        if (auto it = post_replies_.find(path); it != post_replies_.end()) steps = it->second;
        if (auto it = post_statuses_.find(path); it != post_statuses_.end()) whole = it->second;
      }
      // A status set for a path wins over a stream set for it, whichever was set last.
      if (whole) {
        res.status = whole->first;
        res.set_content(whole->second, "application/json");
      } else if (steps) {
        serve_stream(res, 200, "application/json", std::move(*steps));
      } else {
        res.set_content(R"({"ok":true})", "application/json");
      }
    });
  }
  server_.start();
}

FakeNodeService::~FakeNodeService() { server_.stop(); }

void FakeNodeService::record(const httplib::Request& req, std::string path) {
  std::lock_guard l(m_);
  requests_.push_back({req.method, std::move(path), req.body, req.get_header_value("Content-Type"),
                       req.has_header("Authorization"), std::chrono::steady_clock::now()});
  cv_.notify_all();
}

void FakeNodeService::set_post_reply(const std::string& path, std::vector<StreamStep> steps) {
  std::lock_guard l(m_);
  post_replies_[path] = std::move(steps);
}

void FakeNodeService::set_post_status(const std::string& path, int status, std::string body) {
  std::lock_guard l(m_);
  post_statuses_[path] = {status, std::move(body)};
}

void FakeNodeService::set_poll_default(PollReply reply) {
  std::lock_guard l(m_);
  poll_default_ = std::move(reply);
}

void FakeNodeService::push_poll(PollReply reply) {
  std::lock_guard l(m_);
  polls_.push_back(std::move(reply));
}

std::vector<NodeServiceRequest> FakeNodeService::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

// Matches the whole recorded path, so a poll is found only with its tail.
std::vector<NodeServiceRequest> FakeNodeService::requests_to(const std::string& path) const {
  std::vector<NodeServiceRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeNodeService::wait_until(
    const std::function<bool(const std::vector<NodeServiceRequest>&)>& pred,
    std::chrono::milliseconds limit) const {
  std::unique_lock l(m_);
  // pred runs with m_ held, so it must look only at its argument: calling requests() from it would
  // lock m_ twice.
  return cv_.wait_for(l, limit, [&] { return pred(requests_); });
}

FakeLocalChat::FakeLocalChat() {
  server_.server().Post("/v1/chat/completions",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          // Held for the whole handler, so a reply is never mixed from two setter
                          // calls. serve_stream gets its own copy of the steps and only installs
                          // the player, so the body streams after the lock is released.
                          std::lock_guard l(m_);
                          bodies_.push_back(req.body);
                          if (streamed_) {
                            serve_stream(res, status_, "text/event-stream", steps_, end_);
                          } else {
                            res.status = status_;
                            res.set_content(body_, "application/json");
                          }
                        });
  server_.start();
}

FakeLocalChat::~FakeLocalChat() { server_.stop(); }

void FakeLocalChat::set_reply(int status, std::string body) {
  std::lock_guard l(m_);
  streamed_ = false;
  status_ = status;
  body_ = std::move(body);
}

void FakeLocalChat::set_stream(int status, std::vector<StreamStep> steps, BodyEnd end) {
  std::lock_guard l(m_);
  streamed_ = true;
  end_ = end;
  status_ = status;
  steps_ = std::move(steps);
}

std::vector<std::string> FakeLocalChat::bodies() const {
  std::lock_guard l(m_);
  return bodies_;
}

}  // namespace fw::testing
