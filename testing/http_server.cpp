#include "testing/http_server.h"

#include <cstdio>
#include <cstdlib>

namespace fw::testing {

namespace {

// Long waits are taken in slices so the server's stop() and a departed client
// are noticed quickly: httplib checks both between provider calls.
constexpr std::chrono::milliseconds kSlice{5};

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  // Bounds how long an idle kept-alive connection can hold up stop().
  server_->set_keep_alive_timeout(1);
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start() {
  if (thread_.joinable()) return;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "LoopbackServer: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

namespace {

// Plays the steps one provider call at a time. A call that has nothing to
// write returns true without writing, so httplib re-checks that the client is
// still there and the server is not stopping before calling again.
struct StreamPlayer {
  std::vector<StreamStep> steps;
  bool close_at_end = false;  // a body without framing ends with the connection
  std::size_t index = 0;
  bool step_started = false;
  std::chrono::steady_clock::time_point step_end{};

  bool operator()(httplib::DataSink& sink) {
    if (index >= steps.size()) {
      if (close_at_end) return false;  // httplib would keep the connection open
      sink.done();
      return true;
    }
    StreamStep& step = steps[index];
    switch (step.kind) {
      case StreamStep::Kind::Send: {
        ++index;
        // An empty write would end httplib's chunk loop early.
        if (step.bytes.empty()) return true;
        return sink.write(step.bytes.data(), step.bytes.size());
      }
      case StreamStep::Kind::Pause:
      case StreamStep::Kind::Stall: {
        auto now = std::chrono::steady_clock::now();
        if (!step_started) {
          step_started = true;
          step_end = now + step.pause;
        }
        if (now >= step_end || (step.release && step.release->load())) {
          step_started = false;
          if (step.kind == StreamStep::Kind::Stall) {
            // A stall ends the body where it stands.
            index = steps.size();
          } else {
            ++index;
          }
          return true;
        }
        if (sink.is_writable && !sink.is_writable()) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kSlice, step_end - now));
        return true;
      }
      case StreamStep::Kind::Drop:
        // false makes httplib abandon the response and close the socket
        // without the terminating chunk.
        return false;
    }
    return false;
  }
};

}  // namespace

void serve_stream(httplib::Response& res, int status, std::string content_type,
                  std::vector<StreamStep> steps, BodyEnd end) {
  res.status = status;
  auto player = std::make_shared<StreamPlayer>();
  player->steps = std::move(steps);
  player->close_at_end = end == BodyEnd::Close;
  auto play = [player](std::size_t /*offset*/, httplib::DataSink& sink) { return (*player)(sink); };
  if (end == BodyEnd::Chunked) {
    res.set_chunked_content_provider(content_type, std::move(play));
  } else {
    res.set_header("Connection", "close");
    res.set_content_provider(content_type, std::move(play));
  }
}

std::string sse_event(const std::string& payload, bool crlf) {
  return "data: " + payload + (crlf ? "\r\n\r\n" : "\n\n");
}

}  // namespace fw::testing
