// What the end-to-end runs of the real program share: waiting by polling, a
// collector on 127.0.0.1 for the reports of a scenario script run in the
// page, the scenario scripts themselves, the store read while the program
// runs, and the window helpers of testing/bin (screenshot, close request).
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/http_server.h"

namespace corvane::app::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fw::json;

// Generous: the sanitizer build runs these on two loaded cores.
inline constexpr auto kLimit = 120s;

// Polls `holds` every 200 ms until it is true or `limit` has passed; false then.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::steady_clock::duration limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(200ms);
  }
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scenario script of the tests folder with its collector address put in
// place of every "__COLLECTOR__".
inline std::string scenario(const std::string& file, const std::string& collector) {
  std::string js = slurp(fs::path(FW_SOURCE_DIR) / "desktop" / "tests" / "app" / file);
  EXPECT_FALSE(js.empty()) << "no scenario " << file;
  for (auto at = js.find("__COLLECTOR__"); at != std::string::npos;
       at = js.find("__COLLECTOR__", at + collector.size()))
    js.replace(at, 13, collector);
  return js;
}

// Takes the page's reports: POST /<kind> with a JSON text body. The page
// sends them as no-cors fetches with a text/plain body (the one kind of
// request a corvane:// page may send to another origin without a CORS
// exchange), so the reply is never read and needs no CORS headers.
class Collector {
 public:
  Collector() {
    server_.server().Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back({req.matches[1].str(), req.body});
      }
      cv_.notify_all();
      res.status = 204;
    });
    server_.start();
  }
  std::string url() const { return server_.base_url(); }

  // The first report named `kind`, parsed; a report "error" (the scenario
  // failed in the page) ends the wait with a test failure.
  std::optional<json> wait_for(const std::string& kind,
                               std::chrono::steady_clock::duration limit = kLimit) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& [k, body] : reports_) {
        if (k == kind || k == "error") {
          auto v = fw::parse_json(body);
          found = v ? *v : json(body);
          if (k == "error") ADD_FAILURE() << "the scenario failed in the page: " << body;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Every report so far ("kind: body" lines), for a failure message.
  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [k, body] : reports_) out += k + ": " + body + "\n";
    return out;
  }

 private:
  fw::testing::LoopbackServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> reports_;
};

// The store, read while the program writes it (WAL admits a reader): opened
// read-only, so the test can change nothing.
struct StoredRow {
  std::string session_id, role, content;
};
inline std::vector<StoredRow> stored_messages(const fs::path& db) {
  std::vector<StoredRow> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn,
                           "SELECT session_id, role, coalesce(content, '') FROM message "
                           "ORDER BY session_id, seq",
                           -1, &st, nullptr) == SQLITE_OK) {
      auto col = [&](int i) {
        const auto* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      while (sqlite3_step(st) == SQLITE_ROW) rows.push_back({col(0), col(1), col(2)});
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return rows;
}
inline std::vector<std::string> stored_sessions(const fs::path& db) {
  std::vector<std::string> ids;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT id FROM session ORDER BY created_at", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return ids;
}

// A transcript's lines, parsed (a torn last line is left out).
inline std::vector<json> transcript(const fs::path& file) {
  std::vector<json> lines;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    if (auto v = fw::parse_json(line)) lines.push_back(*v);
  }
  return lines;
}

// True when something takes TCP connections on 127.0.0.1:`port`.
inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The processes running the program file `exe` (zombies, which run nothing,
// are not among them).
inline std::vector<int> processes_running(const fs::path& exe) {
  std::vector<int> pids;
  std::error_code ec;
  const fs::path want = fs::canonical(exe, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    const fs::path target = fs::read_symlink(e.path() / "exe", ec2);
    if (!ec2 && target == want) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Runs a helper of testing/bin on the display; its exit status (nullopt when
// it did not end in time). Its leaks (GDK's, Xlib's) are not looked for.
inline std::optional<int> run_helper(const std::string& name, std::vector<std::string> args,
                                     const std::string& display, std::string* output = nullptr) {
  args.insert(args.begin(), std::string(FW_TESTING_BIN_DIR) + "/" + name);
  auto p = fw::Process::spawn({.argv = std::move(args),
                               .env_add = {{"DISPLAY", display},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}}});
  if (!p) {
    ADD_FAILURE() << p.error();
    return std::nullopt;
  }
  fw::CapturedOutput out;
  (*p)->capture(out, 1 << 16, 1 << 16, fw::deadline_in(60s), fw::CancelToken::none());
  if (output) *output = out.out + out.err;
  return (*p)->wait(fw::deadline_in(60s), fw::CancelToken::none());
}

// Saves the display's screen as <build>/screenshots/<name> and prints where.
inline void screenshot(const std::string& display, const std::string& name) {
  const fs::path dir = CV_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / name;
  std::string out;
  auto code = run_helper("x_screenshot", {file.string()}, display, &out);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(slurp(file).substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::printf("screenshot: %s\n", file.c_str());
}

}  // namespace corvane::app::e2e
