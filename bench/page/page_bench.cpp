// The page in the real program under Xvfb: time from spawning the program to
// the page's first completed start-up sequence, the memory of the whole
// process tree (the program and WebKit's helper processes) idle after
// start-up, after a long answer and after resuming long stored sessions, the
// page's per-event cost for the first and the last 1,000 events of that
// answer, and the time to resume a stored session of 1,000 and of 4,000
// messages.
//
// The answer is 1 MB streamed by the hosted-service fake as 10,000 text
// pieces. The scenario script (scenario.js, given in CORVANE_AUTOTEST_JS)
// reports to a collector here. It holds the page's main thread on the first
// piece so that the rest queue up, then timestamps the end of every piece:
// the gaps are what the page spends per event (delivery, handler, layout).
//
// The stored sessions are written into the program's store before it starts,
// through the store's own calls, as turns with tool steps. A resume is timed
// from the click on its entry to the frame that shows the whole conversation.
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

#include "agent_loop/loop_helpers.h"
#include "app/agent_run.h"
#include "app/desktop_state.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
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
  std::vector<int> resume_sizes{1000, 4000};  // stored messages of each resumed session
  int resume_rounds = 3;   // each session is resumed this many times, in turn with the others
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
  long uss_kb = 0;  // pages of each process alone: what it costs whatever else runs
  std::vector<std::string> names;
};

Memory tree_memory(int root) {
  Memory m;
  for (int pid : process_tree(root)) {
    const auto dir = fmt::format("/proc/{}", pid);
    m.rss_kb += field_kb(dir + "/status", "VmRSS:");
    m.pss_kb += field_kb(dir + "/smaps_rollup", "Pss:");
    m.uss_kb += field_kb(dir + "/smaps_rollup", "Private_Clean:") +
                field_kb(dir + "/smaps_rollup", "Private_Dirty:");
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
  return fmt::format("RSS {:.1f} MiB, PSS {:.1f} MiB, USS {:.1f} MiB ({} processes: {})",
                     m.rss_kb / 1024.0, m.pss_kb / 1024.0, m.uss_kb / 1024.0, m.names.size(),
                     names);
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

struct StoredSession {
  std::string id;
  int messages = 0;  // stored
  int shown = 0;     // the user and assistant messages among them, which the page shows
};

// A session of `count` messages stored as the program stores its turns: the
// turn's events, the question, one to three tool steps (an assistant message
// with its call, the tool's result) and the answer with its reasoning. The
// last turn stops where the count is reached.
std::expected<StoredSession, std::string> store_session(fw::EventStore& store, int count) {
  StoredSession s{.id = fw::new_uuid_v4(), .messages = count};
  if (auto made = fw::create_session(store, s.id, std::nullopt, corvane::app::kDesktopAgentId,
                                     std::nullopt);
      !made)
    return std::unexpected(made.error());
  int stored = 0;
  std::string error;
  auto add = [&](std::string_view role, std::optional<std::string_view> content,
                 std::optional<std::string_view> calls, std::optional<std::string_view> call_id,
                 std::optional<std::string_view> reasoning) {
    if (stored == count || !error.empty()) return;
    const std::string id = fw::new_uuid_v4();
    auto r = fw::append_message(store, {.id = id,
                                        .session_id = s.id,
                                        .role = role,
                                        .content = content,
                                        .tool_calls = calls,
                                        .tool_call_id = call_id,
                                        .reasoning = reasoning});
    if (!r) error = r.error();
    stored += 1;
    if (role == "user" || role == "assistant") s.shown += 1;
  };
  auto event = [&](const std::string& turn, std::string_view type, const json& data) {
    if (!error.empty()) return;
    if (auto r = fw::append_event(store, s.id, turn, type, fw::dump_json(data)); !r)
      error = r.error();
  };
  for (int turn = 0; stored < count && error.empty(); ++turn) {
    const std::string turn_id = fw::new_uuid_v4();
    const std::string question =
        fmt::format("第{}个问题：report {} — what changed this quarter, and why?", turn, turn);
    event(turn_id, "turn_started", json{{"input", question}});
    add("user", question, std::nullopt, std::nullopt, std::nullopt);
    for (int step = 0; step <= turn % 3; ++step) {
      const std::vector<fw::CollectedToolCall> calls{
          {.id = fmt::format("call_{}_{}", turn, step),
           .name = "read",
           .arguments =
               fw::dump_json(json{{"path", fmt::format("reports/q{}-{}.txt", turn, step)}})}};
      std::string result;
      for (int line = 1; line <= 20; ++line)
        result += fmt::format("{:6}\tregion {} revenue {}.{} million, margin {}%\n", line, line,
                              turn + line, step, 10 + line);
      add("assistant", step == 0 ? std::nullopt : std::optional<std::string_view>("下一个文件。"),
          fw::tool_calls_json_text(calls), std::nullopt, std::nullopt);
      add("tool", result, std::nullopt, calls[0].id, std::nullopt);
    }
    const std::string answer = fmt::format(
        "Report {} in short:\n- revenue rose in most regions, led by region {};\n- margins held "
        "at about {}%;\n- the one drop is explained by a delayed shipment.\n要点如上，详见各文件。",
        turn, 1 + turn % 20, 12 + turn % 5);
    const std::string reasoning = fmt::format(
        "The user asks about report {}. I read its files; the figures agree with each other, so "
        "I can summarise them without another call.",
        turn);
    add("assistant", answer, std::nullopt, std::nullopt, reasoning);
    event(turn_id, "turn_complete",
          json{{"cost", 0.0},
               {"credits_balance", nullptr},
               {"credits_charged", 0.0},
               {"duration_ms", 1200},
               {"tokens",
                json{{"input", 900}, {"output", 120}, {"reasoning", 40}, {"total", 1060}}}});
  }
  if (!error.empty()) return std::unexpected(error);
  return s;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  std::vector<StoredSession> stored;
  {
    auto store = fw::open_event_store(home / ".corvane" / "events.db");
    if (!store) return fail("cannot open the store: " + store.error());
    for (int n : o.resume_sizes) {
      auto s = store_session(**store, n);
      if (!s) return fail("cannot store a session: " + s.error());
      stored.push_back(*s);
    }
  }
  json sessions = json::array();
  for (const auto& s : stored)
    sessions.push_back({{"id", s.id}, {"messages", s.messages}, {"shown", s.shown}});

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
    script = fw::testing::replace_all(script, "__SESSIONS__", fw::dump_json(sessions));
    script = fw::testing::replace_all(script, "__ROUNDS__", std::to_string(o.resume_rounds));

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
    collector.go();
    auto rs = collector.wait_for("resumed",
                                 limit * static_cast<int>(o.resume_sizes.size()) * o.resume_rounds);
    if (!rs || rs->value("phase", "") != "resumed")
      return fail("no resume report: " + (rs ? fw::dump_json(*rs) : std::string("none")));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
    const Memory resumed = tree_memory(p.value()->pid());
    p.value()->kill_group();
    (void)p.value()->wait(fw::deadline_in(30s), fw::CancelToken::none());

    std::sort(ready.begin(), ready.end());
    std::printf("\ntime to page ready: median %.0f ms, best %.0f ms, worst %.0f ms (%zu starts)\n",
                ready[ready.size() / 2], ready.front(), ready.back(), ready.size());
    std::printf("memory idle after start-up: %s\n", memory_text(idle).c_str());
    std::printf("memory after the answer:    %s\n", memory_text(after).c_str());
    std::printf("memory after the resumes:   %s\n", memory_text(resumed).c_str());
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

    // By stored messages: the whole resume, and until the reply to load_session was in.
    std::map<int, std::vector<double>> times, replies;
    for (const auto& r : rs->value("resumes", json::array())) {
      times[r.value("messages", 0)].push_back(r.value("ms", 0.0));
      replies[r.value("messages", 0)].push_back(r.value("reply_ms", 0.0));
    }
    for (const auto& s : stored) {
      std::string each;
      for (double ms : times[s.messages])
        each += fmt::format("{}{:.0f}", each.empty() ? "" : ", ", ms);
      std::printf(
          "resume of %d stored messages (%d shown): median %.0f ms (%s), of which %.0f ms "
          "until the load_session reply was in\n",
          s.messages, s.shown, median_of(times[s.messages]), each.c_str(),
          median_of(replies[s.messages]));
    }
    if (stored.size() >= 2) {
      const auto& small = stored.front();
      const auto& large = stored.back();
      const double a = median_of(times[small.messages]), b = median_of(times[large.messages]);
      std::printf("resume ratio %d : %d messages: %.2f (linear: %.2f)\n", large.messages,
                  small.messages, a > 0 ? b / a : 0.0,
                  static_cast<double>(large.messages) / small.messages);
    }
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
    else if (k == "--resume-rounds") o.resume_rounds = std::max(1, v);
    else return fail("unknown option " + k);
  }
  return run(o);
}
