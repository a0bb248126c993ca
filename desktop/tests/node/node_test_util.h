// Shared helpers of the node tests: a private home folder, an event recorder
// and settings pointed at nothing outside 127.0.0.1.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "node/state.h"

namespace corvane::node::test {

// Points USERPROFILE at a fresh folder for the test's life (each test runs in
// its own process under ctest, so the environment is the test's own).
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/cv-node-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("USERPROFILE", dir_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records every node event; waits for one matching a predicate.
class Recorder : public NodeEventSink {
 public:
  void emit(const json& event) override {
    std::lock_guard l(m_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<json> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<json> of_kind(const std::string& kind) const {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e.value("kind", "") == kind) out.push_back(e);
    }
    return out;
  }
  bool wait_for(const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  bool wait_kind(const std::string& kind,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for([&](const json& e) { return e.value("kind", "") == kind; }, limit);
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// Addresses that lead nowhere (a closed port on 127.0.0.1) and short limits.
inline NodeSettings local_settings() {
  NodeSettings s;
  const std::string nowhere = "http://127.0.0.1:9";
  s.node_service_base = nowhere + "/node";
  s.regional_hub_base = s.hub_mirror_base = s.public_hub_base = nowhere;
  s.runtime_release_base = nowhere;
  s.runtime_proxy_prefixes = {nowhere + "/p1/", nowhere + "/p2/"};
  s.ready_pause = std::chrono::milliseconds(50);
  s.download_connect_timeout = std::chrono::milliseconds(5000);
  s.download_idle_timeout = std::chrono::milliseconds(5000);
  s.poll_failed_pause = std::chrono::milliseconds(50);
  s.poll_idle_pause = std::chrono::milliseconds(50);
  s.service_timeout = std::chrono::milliseconds(10000);
  s.local_chat_timeout = std::chrono::milliseconds(20000);
  return s;
}

}  // namespace corvane::node::test
