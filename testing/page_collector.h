// The test side of a script run in the program's page (the self-test hook's
// CORVANE_AUTOTEST_JS): a server on 127.0.0.1 that takes the script's reports
// and can hold the script until the test lets it go on.
//
// The page (corvane://localhost) reaches it with a no-cors fetch and a
// text/plain body, which needs no CORS exchange and so no change to the
// program: POST /report with a JSON object whose "phase" names the report;
// GET /go answers once go() has been called, GET /go?n=N once it has been
// called N times (a script held at several steps). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/http_server.h"

namespace fw::testing {

class PageCollector {
 public:
  PageCollector();   // started
  ~PageCollector();  // releases a waiting /go, stops the server
  PageCollector(const PageCollector&) = delete;
  PageCollector& operator=(const PageCollector&) = delete;

  std::string url() const { return server_.base_url(); }
  void go();  // one more go: answers the GET /go that waited for this many, and every later one

  // The first report of `phase`, or the first "error" report (the script
  // failed) or one that is not JSON (phase "unreadable", "body" its text),
  // whichever came first; nullopt when none has come within `limit`.
  std::optional<json> wait_for(const std::string& phase, std::chrono::milliseconds limit);
  std::vector<json> reports() const;  // in arrival order

 private:
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> reports_;
  int goes_ = 0;
  bool stopping_ = false;
};

// `text` with every `from` replaced by `to` (a script's placeholders).
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace fw::testing
