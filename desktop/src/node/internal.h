// Implementation detail of the node module shared by its .cpp files.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "node/state.h"

namespace corvane::node {

inline constexpr const char* kUserAgent = "Corvane-Desktop/0.3";

struct Node::Internals {
  Internals();
  ~Internals();

  // start_node runs one call at a time: two starts never write, unpack or
  // spawn into the same files and port at once.
  std::mutex start_mutex;

  // The local server dies with the program through PR_SET_PDEATHSIG, which
  // Linux sends when the spawning *thread* ends: spawns run here, on a thread
  // that lives as long as the node state.
  std::expected<std::unique_ptr<fw::Process>, std::string> spawn(const fw::ProcessOptions& opts);

 private:
  void loop();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Anything at the path (a link is not followed).
inline bool exists_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Drops killed servers that have exited (reaping them). Call under the lock.
void reap_killed(NodeInner& in);

// Emits when a sink is there.
inline void emit(const EventSinkPtr& sink, const json& event) {
  if (sink) sink->emit(event);
}

// "<url>: HTTP 404 Not Found" and friends.
std::string http_status_error(const std::string& url, int status);

// POSTs a JSON body to the node service (base + path) under its time limit
// and waits; the outcome is not looked at.
void post_to_service(const NodeSettings& s, const std::string& path, const json& body);

}  // namespace corvane::node
