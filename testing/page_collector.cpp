/*
 * Lets a test follow and pace a script over HTTP: reports posted by the script are stored and wake
 * wait_for(), and go() raises a count that held GET /go requests wait on. One mutex and one
 * condition variable serve both directions, hence notify_all.
 */
#include "testing/page_collector.h"

#include <cstdlib>

namespace fw::testing {

PageCollector::PageCollector() {
  server_.server().Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    auto v = parse_json(req.body);
    {
      std::lock_guard l(mu_);
      reports_.push_back(v && v->is_object() ? *v
                                             : json{{"phase", "unreadable"}, {"body", req.body}});
    }
    cv_.notify_all();
    res.status = 204;
  });
  server_.server().Get("/go", [this](const httplib::Request& req, httplib::Response& res) {
    const int n = req.has_param("n") ? std::atoi(req.get_param_value("n").c_str()) : 1;
    std::unique_lock l(mu_);
    // The count is not used up, so an early go() is not lost: after two, n=2 answers at once and
    // n=3 waits.
    cv_.wait(l, [&] { return goes_ >= n || stopping_; });
    res.set_content("go", "text/plain");
  });
  server_.start();
}

PageCollector::~PageCollector() {
  {
    std::lock_guard l(mu_);
    // Must precede stop(), which waits for the handlers; one still held in /go would block it.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void PageCollector::go() {
  {
    std::lock_guard l(mu_);
    goes_ += 1;
  }
  cv_.notify_all();
}

std::optional<json> PageCollector::wait_for(const std::string& phase,
                                            std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  std::optional<json> found;
  cv_.wait_for(l, limit, [&] {
    // Scans from the oldest report each time, so an early "error" also answers later waits for
    // phases not reported before it.
    for (const auto& r : reports_) {
      const auto p = r.value("phase", std::string());
      if (p == phase || p == "error" || p == "unreadable") {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<json> PageCollector::reports() const {
  std::lock_guard l(mu_);
  return reports_;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search resumes after the inserted text, so replacing "a" with "aa" ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace fw::testing
