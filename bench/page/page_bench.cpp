// The page in the real program under Xvfb: time from spawning the program to
// the page's first completed start-up sequence, the resident memory of the
// whole process tree (the program and WebKit's helper processes) idle after
// start-up and after a long answer, and the page's per-event cost for the
// first and the last 1,000 events of that answer.
//
// The answer is 1 MB streamed by the hosted-service fake as 10,000 text
// pieces. The scenario script (scenario.js, given in CORVANE_AUTOTEST_JS)
// reports to a collector here. It holds the page's main thread on the first
// piece so that the rest queue up, then timestamps the end of every piece:
// the gaps are what the page spends per event (delivery, handler, layout).
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_state.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/fake_hosted_service.h"
#include "testing/fake_model_server.h"
#include "testing/page_collector.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::json;

struct Options {
  int events = 10'000;
  int piece_bytes = 100;
  int ready_runs = 3;      // starts measured for time to page ready
  int hold_ms = 5000;      // the page's main thread is held this long on the first piece
  int settle_ms = 3000;    // quiet time before a memory reading
  int limit_s = 180;       // any one wait
};

// Every process below `root` (itself included), from /proc.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in(fmt::format("/proc/{}/stat", pid));
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    ::closedir(d);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int c : children[out[i]]) out.push_back(c);
  }
  return out;
}

long field_kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

struct Memory {
  long rss_kb = 0;  // resident pages of each process, shared ones counted in each
  long pss_kb = 0;  // shared pages split between their users
  std::vector<std::string> names;
};

Memory tree_memory(int root) {
  Memory m;
  for (int pid : process_tree(root)) {
    const auto dir = fmt::format("/proc/{}", pid);
    m.rss_kb += field_kb(dir + "/status", "VmRSS:");
    m.pss_kb += field_kb(dir + "/smaps_rollup", "Pss:");
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    m.names.push_back(name);
  }
  return m;
}

std::string memory_text(const Memory& m) {
  std::string names;
  for (const auto& n : m.names) names += (names.empty() ? "" : ", ") + n;
  return fmt::format("RSS {:.1f} MiB, PSS {:.1f} MiB ({} processes: {})", m.rss_kb / 1024.0,
                     m.pss_kb / 1024.0, m.names.size(), names);
}

// A 1 MB answer as `events` pieces of `bytes` bytes (ASCII words, a line end
// now and then, so the page lays out many lines).
fw::testing::HostedReply long_answer(const Options& o) {
  fw::testing::FakeReply r;
  static const std::string words = "the quick brown fox jumps over the lazy dog while streaming ";
  for (int i = 0; i < o.events; ++i) {
    std::string piece;
    while (static_cast<int>(piece.size()) < o.piece_bytes) piece += words;
    piece.resize(static_cast<std::size_t>(o.piece_bytes));
    if (i % 8 == 7) piece.back() = '\n';
    r.text(piece);
  }
  r.finish("stop").usage(20, static_cast<std::uint64_t>(o.events), 0).done();
  return {.content_type = "text/event-stream", .steps = r.steps()};
}

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "page_bench: %s\n", what.c_str());
  return 1;
}

int run(const Options& o) {
  fw::testing::TempDir dir("cv-page-bench");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".corvane");
  fs::create_directories(dir.path() / "cwd");

  fw::testing::FakeHostedService hosted;
  hosted.set_reply(fw::testing::HostedRoute::Models,
                   {.body = R"({"data":[{"id":"vane-lite"}]})"});
  hosted.set_reply(fw::testing::HostedRoute::Balance, {.body = R"({"balance":1000})"});
  hosted.set_reply(fw::testing::HostedRoute::Chat, long_answer(o));
  std::ofstream(home / ".corvane" / "config.toml")
      << "default_provider = \"corvane\"\n\n[[providers]]\nname = \"corvane\"\nbase_url = \""
      << hosted.api_base() << "\"\napi_key = \"" << corvane::app::built_in_key_prefix()
      << "bench\"\nmodels = [\"vane-lite\"]\n";

  fw::testing::Xvfb x;
  if (!x.start()) return fail("Xvfb did not start");

  const std::string script_template =
      fw::fs::read_file(PAGE_BENCH_SCENARIO).value_or(std::string());
  if (script_template.empty()) return fail("no scenario script at " PAGE_BENCH_SCENARIO);

  std::vector<double> ready;
  for (int runno = 1; runno <= o.ready_runs; ++runno) {
    const bool last = runno == o.ready_runs;
    fw::testing::PageCollector collector;
    std::string script = fw::testing::replace_all(script_template, "__COLLECTOR__", collector.url());
    script = fw::testing::replace_all(script, "__HOLD_MS__", std::to_string(o.hold_ms));
    script = fw::testing::replace_all(script, "__STREAM__", last ? "true" : "false");

    const double spawned = epoch_ms();
    auto p = fw::Process::spawn({.argv = {CV_DESKTOP_BIN},
                                 .cwd = dir.path() / "cwd",
                                 .env_add = {{"HOME", home.string()},
                                             {"DISPLAY", x.display()},
                                             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                             {"CORVANE_AUTOTEST_JS", script}},
                                 .env_remove = {"USERPROFILE", "CORVANE_KEY", "CORVANE_AUTOTEST"}});
    if (!p) return fail("the program did not start: " + p.error());
    const std::chrono::seconds limit(o.limit_s);

    auto r = collector.wait_for("ready", limit);
    if (!r || r->value("phase", "") != "ready")
      return fail("no start-up report: " + (r ? fw::dump_json(*r) : std::string("none")));
    const double ms = r->value("ready_epoch_ms", 0.0) - spawned;
    ready.push_back(ms);
    std::printf("start %d: page ready %.0f ms after spawn (page's own start %.0f ms after spawn)\n",
                runno, ms, r->value("origin_epoch_ms", 0.0) - spawned);
    if (!last) {
      p.value()->kill_group();
      (void)p.value()->wait(fw::deadline_in(30s), fw::CancelToken::none());
      continue;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
    const Memory idle = tree_memory(p.value()->pid());
    collector.go();
    auto d = collector.wait_for("done", limit);
    if (!d || d->value("phase", "") != "done")
      return fail("no stream report: " + (d ? fw::dump_json(*d) : std::string("none")));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
    const Memory after = tree_memory(p.value()->pid());
    p.value()->kill_group();
    (void)p.value()->wait(fw::deadline_in(30s), fw::CancelToken::none());

    std::sort(ready.begin(), ready.end());
    std::printf("\ntime to page ready: median %.0f ms, best %.0f ms, worst %.0f ms (%zu starts)\n",
                ready[ready.size() / 2], ready.front(), ready.back(), ready.size());
    std::printf("memory idle after start-up: %s\n", memory_text(idle).c_str());
    std::printf("memory after the answer:    %s\n", memory_text(after).c_str());
    const int events = d->value("events", 0);
    const double first = d->value("first_ms", 0.0), lastk = d->value("last_ms", 0.0);
    std::printf("answer: %d text events, %lld characters shown, outcome %s, turn %.0f ms\n",
                events, static_cast<long long>(d->value("chars", 0)),
                d->value("outcome", std::string("?")).c_str(), d->value("turn_ms", 0.0));
    std::printf("per event, first 1,000: %.1f us; last 1,000: %.1f us; ratio last/first %.2f\n",
                first, lastk, first > 0 ? lastk / first : 0.0);
    std::printf("handler alone (1 ms clock, summed): first 1,000 %.0f ms, last 1,000 %.0f ms\n",
                d->value("handler_first_ms", 0.0), d->value("handler_last_ms", 0.0));
    if (events != o.events) return fail(fmt::format("{} text events reached the page", events));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--events") o.events = v;
    else if (k == "--piece-bytes") o.piece_bytes = v;
    else if (k == "--ready-runs") o.ready_runs = std::max(1, v);
    else if (k == "--hold-ms") o.hold_ms = v;
    else if (k == "--settle-ms") o.settle_ms = v;
    else return fail("unknown option " + k);
  }
  return run(o);
}
