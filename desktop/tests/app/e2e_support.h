// What the end-to-end runs of the real program share: waiting by polling, the
// scenario scripts run in the page (they report to a PageCollector), the store
// read while the program runs, and the window helpers of testing/bin
// (screenshot, close request).
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "program_fixture.h"
#include "testing/eventually.h"
#include "testing/page_collector.h"
#include "testing/read_file.h"
#include "testing/store_look.h"
#include "testing/xvfb.h"

namespace corvane::app::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fw::json;

// Generous: the sanitizer build runs these on two loaded cores.
inline constexpr auto kLimit = 120s;
// How often a run's waits look again (a store, /proc, the fakes' logs).
inline constexpr auto kSlice = 200ms;
using fw::testing::eventually;

using fw::testing::read_file;

// A scenario script of the tests folder as the page runs it: the body of an
// async function after the shared helpers of e2e_page.js, the collector's
// address in place of every "__COLLECTOR__".
inline std::string scenario(const std::string& file, const std::string& collector) {
  const fs::path dir = fs::path(FW_SOURCE_DIR) / "desktop" / "tests" / "app";
  const std::string body = read_file(dir / file);
  EXPECT_FALSE(body.empty()) << "no scenario " << file;
  std::string js = "(async () => {\n" + read_file(dir / "e2e_page.js") + "\n" + body + "\n})();\n";
  return fw::testing::replace_all(std::move(js), "__COLLECTOR__", collector);
}

// The store, read while the program writes it (WAL admits a reader): opened
// read-only, so the test can change nothing.
struct StoredRow {
  std::string session_id, role, content;
};
// A look waits up to this for the program's write lock.
inline constexpr auto kStoreBusyWait = 5000ms;
inline std::vector<StoredRow> stored_messages(const fs::path& db) {
  return fw::testing::StoreLook(db, kStoreBusyWait)
      .rows<StoredRow>(
          "SELECT session_id, role, coalesce(content, '') FROM message ORDER BY session_id, seq",
          [](sqlite3_stmt* st) {
            auto col = [&](int i) { return fw::testing::column_text(st, i).value_or(""); };
            return StoredRow{col(0), col(1), col(2)};
          });
}
inline std::vector<std::string> stored_sessions(const fs::path& db) {
  return fw::testing::StoreLook(db, kStoreBusyWait)
      .rows<std::string>("SELECT id FROM session ORDER BY created_at", [](sqlite3_stmt* st) {
        return fw::testing::column_text(st, 0).value_or("");
      });
}

// A transcript's lines, parsed (a torn last line is left out).
inline std::vector<json> transcript(const fs::path& file) {
  std::vector<json> lines;
  std::istringstream in(read_file(file));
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

// An area of the screen, in pixels.
struct Area {
  int x = 0, y = 0, w = 0, h = 0;
};

// Saves the display's screen as <build>/screenshots/<name> and prints where;
// with an `area`, gives its mean colour (red, green, blue, 0-255).
inline std::optional<std::array<double, 3>> screenshot(const std::string& display,
                                                       const std::string& name,
                                                       std::optional<Area> area = std::nullopt) {
  const fs::path dir = CV_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / name;
  std::vector<std::string> args = {file.string()};
  if (area) {
    for (int v : {area->x, area->y, area->w, area->h}) args.push_back(std::to_string(v));
  }
  std::string out;
  auto code = run_helper("x_screenshot", std::move(args), display, &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(read_file(file).substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::printf("screenshot: %s\n", file.c_str());
  std::array<double, 3> rgb{};
  if (!area || std::sscanf(out.c_str(), "%*s mean %lf %lf %lf", &rgb[0], &rgb[1], &rgb[2]) != 3)
    return std::nullopt;
  return rgb;
}

// The program on an X server of its own, its page driven by a scenario.
class ScenarioProgram : public Program {
 protected:
  // Starts the program with the scenario `file` as its self-test script.
  bool start_scenario(const std::string& file, std::map<std::string, std::string> env = {}) {
    env["CORVANE_AUTOTEST_JS"] = scenario(file, collector_.url());
    program_ = start_on_display(x_, std::move(env), fw::Stdio::Inherit);
    return program_ != nullptr;
  }
  // The scenario's report of `phase`; a failure when another came instead
  // (the scenario's "error") or none in time.
  std::optional<json> report(const std::string& phase) {
    auto r = collector_.wait_for(phase, kLimit);
    if (!r || r->value("phase", "") != phase) {
      ADD_FAILURE() << "the scenario did not report \"" << phase
                    << "\": " << (r ? r->dump() : std::string("nothing came"));
      return std::nullopt;
    }
    return r;
  }

  fw::testing::PageCollector collector_;
  fw::testing::Xvfb x_;
  std::unique_ptr<fw::Process> program_;  // ended (its group killed) first
};

}  // namespace corvane::app::e2e
