/*
 * Drives the agent_run command end to end through a headless shell host, with one scripted model
 * server for the hosted route and one for a custom provider. A test that expects a model request
 * queues the reply first, invokes the command, and then compares the answer with the request
 * counts, the recorded agent-event stream, the session table and what the store kept. Test body
 * and command share the same desktop state and runtime, so a test sets the model, the current
 * session or a time limit directly on them before the run. Tests that need a turn in progress use
 * a reply that stalls and end that turn by its cancel token or by a time limit. The last test
 * builds its own state and host from a damaged start-up folder.
 */
#include "app/agent_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_loop/run_entry.h"
#include "agent_loop/runtime.h"
#include "app/dispatcher.h"
#include "app/startup.h"
#include "app_fixture.h"
#include "event_store/event_store.h"
#include "node/start.h"
#include "node/state.h"
#include "shell/headless_host.h"
#include "testing/eventually.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"

TEST(CustomIndex, DigitsWithAnOptionalPlusThatFit64Bits) {
  using corvane::app::parse_custom_index;
  // Each input is paired with its index, or with nullopt when it must be refused.
  // 18446744073709551615 is 2^64-1 and still fits; the next number up has to be refused, not
  // wrapped round to 0. Leading zeros are allowed, so "+0012" gives 12, but blanks on either side
  // are not trimmed away.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+0", 0},
      {"000", 0},
      {"+0012", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"٣", std::nullopt},  // a digit, but not an ASCII one
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_custom_index(in), out) << in;
  // Pins the length of the prompt, so an edit that changes the length needs a new number here as
  // well.
  EXPECT_EQ(corvane::app::desktop_system_prompt().size(), 139u);
}

namespace corvane::app {
namespace {

using fw::testing::FakeModelServer;
using fw::testing::FakeReply;
using fw::testing::ScopedEnv;
using testing::make_test_state;
using testing::ReplyProbe;
using testing::TempDir;

// A whole model reply with no tool call, so the turn is over after this one request.
FakeReply answer(const std::string& text) {
  FakeReply r;
  r.text(text).finish("stop").usage(10, 5, 0).done();
  return r;
}

// The arguments go out as JSON text inside the call, hence the dump. The turn goes on with a
// second request once the call has a result, so the caller must queue another reply for it.
FakeReply tool_call(const std::string& name, const json& arguments) {
  FakeReply r;
  r.tool_call(0, "call-1", name, fw::dump_json(arguments))
      .finish("tool_calls")
      .usage(10, 5, 0)
      .done();
  return r;
}

// The first chunk produces a Text event, by which a test can tell that the turn is running. After
// it the stream is silent for 30 s without a finish, longer than the 20 s chunk gap set in SetUp,
// so a test must end the turn well before that.
FakeReply stuck() {
  FakeReply r;
  r.text("thinking").stall(std::chrono::seconds(30));
  return r;
}

// Holds one desktop with its store, runtime, node and host, all on a temporary home folder and
// built anew for each test, so sessions, events and request counts start from nothing.
class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fw::open_event_store(home_.path() / "events.db");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
    fw::EngineSettings es;
    // The stream limits are wide enough not to cut off an ordinary scripted reply, while the short
    // retry pause keeps a retried request from slowing the test.
    es.stream.first_chunk_timeout = fw::Millis(20'000);
    es.stream.chunk_gap_timeout = fw::Millis(20'000);
    es.stream.retry_pause = fw::Millis(5);
    es.summary_request.total_timeout = fw::Millis(20'000);
    auto runtime = fw::new_agent_runtime(store_, es);
    // Sends the hosted route to the local fake server; without this the hosted request counts in
    // the tests would stay at 0.
    runtime->llm.base_url = hosted_.base_url();
    state_ = make_test_state(home_.path(), "https://api.test/v1", runtime);
    state_->api_key.set("cvn-hosted");
    // The list has a single entry, so index 0 is found and every higher index is not. Its key "ck"
    // must come back as the bearer token and "cm" as the model name of the request.
    state_->custom_providers.set({{"mine", custom_.base_url(), "ck", "cm"}});
    node_ = node::new_node_state(node_settings());
    shell::AppBuilder b;
    // The builder gets a copy of the shared pointer, so the commands and the test work on the same
    // object and a later state_->model.set is seen by the next run.
    b.manage(state_);
    b.manage(node_);
    b.invoke_handler(dispatch_command);
    host_ = shell::HeadlessHost::start(std::move(b));
  }
  // Stops a local server that a test may have started, while the host and the node state still
  // exist. Tests that started none pass through here too.
  void TearDown() override {
    node::stop_node_server(node_);
    host_.reset();
  }

  // Nothing outside 127.0.0.1; the local server on a port that was free.
  static node::NodeSettings node_settings() {
    node::NodeSettings s;
    const std::string nowhere = "http://127.0.0.1:9";
    s.node_service_base = nowhere + "/node";
    s.regional_hub_base = s.hub_mirror_base = s.public_hub_base = nowhere;
    s.runtime_release_base = nowhere;
    s.runtime_proxy_prefixes = {nowhere + "/p1/", nowhere + "/p2/"};
    s.ready_pause = fw::Millis(100);
    // The address is bound with port 0, so the system picks a free port, and getsockname reads it
    // back in network byte order. The socket is closed again because the local server has to bind
    // that port itself. If bind or getsockname fails, the port keeps its default.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      s.port = ntohs(a.sin_port);
    ::close(fd);
    return s;
  }

  // The result is empty when the call got no answer, which is different from an answer with ok
  // false; tests therefore check for a value before they look at ok.
  std::optional<shell::HeadlessHost::Answer> run(const std::string& message = "hi") {
    return host_->invoke("agent_run", json{{"message", message}});
  }
  // Copies everything the host has recorded since it started, not just the latest turn, so counts
  // taken from it add up over the runs of a test.
  std::vector<json> agent_events() const {
    std::vector<json> out;
    for (const auto& e : host_->events("agent-event")) out.push_back(e.payload());
    return out;
  }
  // Gives only the data part of each Error event, in the order sent, so a test can compare message
  // and recoverable as one object.
  std::vector<json> errors() const {
    std::vector<json> out;
    for (auto& e : agent_events())
      if (e["type"] == "Error") out.push_back(e["data"]);
    return out;
  }
  // The session of the latest TurnStarted event.
  std::string started_session() const {
    // Each TurnStarted overwrites the one before, which leaves the latest; the result is empty
    // when no turn has started.
    std::string sid;
    for (auto& e : agent_events())
      if (e["type"] == "TurnStarted") sid = e["data"]["session_id"];
    return sid;
  }
  // Reads which session the runtime has on record for the desktop's key. The id is copied out
  // because the table is handed only to the callback.
  std::optional<std::string> agent_key_entry() {
    return state_->runtime->agent_sessions.with(
        [](const fw::AgentSessionTable& table) -> std::optional<std::string> {
          auto it = table.find("corvane-desktop@default");
          if (it == table.end()) return std::nullopt;
          return it->second;
        });
  }
  // The data of the session's stored "error" events, from its transcript.
  std::vector<std::string> stored_errors(const std::string& sid) {
    std::vector<std::string> out;
    std::istringstream lines(testing::read_file(home_.path() / "transcripts" / (sid + ".jsonl")));
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value, which is not
      // an object and so is skipped by the next check.
      auto j = json::parse(line, nullptr, false);
      // The data field is itself a string holding JSON text, so callers compare it with text such
      // as {"message":"..."} and not with an object.
      if (j.is_object() && j["type"] == "error") out.push_back(j["data"]);
    }
    return out;
  }
  // A failure to read the store counts as not listed, so an EXPECT_TRUE on it fails in that case
  // too.
  bool listed(const std::string& sid) {
    auto rows = fw::list_active_sessions(*store_);
    if (!rows) return false;
    for (auto& r : *rows)
      if (r.id == sid) return true;
    return false;
  }

  // Declared first because the environment values below are built from its path. Members are
  // destroyed in reverse order, so the host, the state and the store are gone before the folder
  // object is.
  TempDir home_;
  // The node keeps its files under the home folder.
  const ScopedEnv home_env_{"HOME", home_.path().string()};
  // Covers code that looks up the home folder by its Windows name, so that it lands in the
  // temporary folder as well.
  const ScopedEnv profile_env_{"USERPROFILE", home_.path().string()};
  FakeModelServer hosted_;
  FakeModelServer custom_;
  std::shared_ptr<fw::EventStore> store_;
  std::shared_ptr<DesktopState> state_;
  node::SharedNode node_;
  std::unique_ptr<shell::HeadlessHost> host_;
};

TEST_F(AgentRunTest, TheSelectedIdPicksTheRoute) {
  enum Where { Hosted, Custom };
  struct Case {
    std::string model;
    // The alternative held decides the branch in the loop: a pair means that the run succeeds on
    // that server with that model name, a string means that the call is rejected with exactly that
    // text.
    std::variant<std::pair<Where, std::string>, std::string> expect;  // server and model, or error
  };
  // The prefix counts only in lower case and with its colon, so "Local:x", "local" and "custom" go
  // to the hosted server unchanged as model names. What follows "custom:" obeys the index rule:
  // "+0" and "00" both mean entry 0. "1" is a valid index without an entry and gets the not-found
  // text, while "" and "-1" are no index at all and get the other one.
  const Case cases[] = {
      {"vane-pro", std::pair{Hosted, "vane-pro"}},
      {"Local:x", std::pair{Hosted, "Local:x"}},
      {"local", std::pair{Hosted, "local"}},
      {"custom", std::pair{Hosted, "custom"}},
      {"custom:0", std::pair{Custom, "cm"}},
      {"custom:+0", std::pair{Custom, "cm"}},
      {"custom:00", std::pair{Custom, "cm"}},
      {"custom:1", std::string(kCustomNotFound)},
      {"custom:", std::string(kBadCustomIdx)},
      {"custom:+", std::string(kBadCustomIdx)},
      {"custom:-1", std::string(kBadCustomIdx)},
      {"custom:1a", std::string(kBadCustomIdx)},
      {"custom: 1", std::string(kBadCustomIdx)},
      {"custom:99999999999999999999", std::string(kBadCustomIdx)},
      {"local:", "local model unavailable: unknown local model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    state_->model.set(c.model);
    // The servers keep counting across the loop, so each row is measured against its own start.
    // The row "custom:0" comes after four hosted rows: it starts at 4 hosted and 0 custom requests
    // and must end at 4 and 1.
    const auto hosted_before = hosted_.request_count();
    const auto custom_before = custom_.request_count();
    if (const auto* ok = std::get_if<std::pair<Where, std::string>>(&c.expect)) {
      (ok->first == Hosted ? hosted_ : custom_).enqueue(answer("ok"));
      auto a = run();
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(a->ok) << a->value;
      EXPECT_TRUE(a->value.is_null());
      auto& server = ok->first == Hosted ? hosted_ : custom_;
      auto& other = ok->first == Hosted ? custom_ : hosted_;
      ASSERT_EQ(server.request_count(), (ok->first == Hosted ? hosted_before : custom_before) + 1);
      EXPECT_EQ(other.request_count(), ok->first == Hosted ? custom_before : hosted_before);
      const auto req = server.requests().back();
      // For a custom route the request carries the provider's own model name, "cm", and not the
      // selected id "custom:0".
      EXPECT_EQ(json::parse(req.body)["model"], ok->second);
      EXPECT_EQ(req.authorization, ok->first == Hosted ? "Bearer cvn-hosted" : "Bearer ck");
    } else {
      auto a = run();
      ASSERT_TRUE(a.has_value());
      ASSERT_FALSE(a->ok);
      EXPECT_EQ(a->error(), std::get<std::string>(c.expect));
      // A refused id must be turned down before any request goes out, on either server.
      EXPECT_EQ(hosted_.request_count(), hosted_before);
      EXPECT_EQ(custom_.request_count(), custom_before);
    }
  }
  // No turn ran for the refused ids, so they sent no Error event of their own.
  EXPECT_TRUE(errors().empty());

  // An empty hosted key is passed on, not refused here.
  state_->api_key.set("");
  state_->model.set("vane-pro");
  hosted_.enqueue(answer("ok"));
  const auto before = hosted_.request_count();
  auto a = run();
  ASSERT_TRUE(a && a->ok) << a->value;
  EXPECT_EQ(hosted_.request_count(), before + 1);
}

TEST_F(AgentRunTest, ALocalIdStartsTheLocalServerEvenAfterAStop) {
  const std::string model = "Qwen3-0.6B-Q8_0";
  auto entry = node::find_catalogue_entry(model);
  ASSERT_TRUE(entry.has_value());
  // The model counts as present once a file with the catalogue's name lies in the models folder.
  // Its content does not matter here, as the fake server program takes the place of the real one.
  testing::write_text(node::models_dir(node_->settings) / entry->file, "gguf");
  // copy_file does not create missing folders, so the parent of the server path has to exist
  // first.
  std::filesystem::create_directories(node::llama_server_path(node_->settings).parent_path());
  std::filesystem::copy_file(std::filesystem::path(FW_TESTING_BIN_DIR) / "fake_llama_server",
                             node::llama_server_path(node_->settings));
  const auto requests = home_.path() / "llama-requests.txt";
  // Both variables are set before the run because the server process takes its environment when it
  // is started.
  const ScopedEnv request_file("FAKE_LLAMA_REQUEST_FILE", requests.string());
  const ScopedEnv reply("FAKE_LLAMA_REPLY", "local words");

  node::stop_node_server(node_);  // an earlier stop does not cancel this start
  state_->model.set("local:" + model);
  auto a = run();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->ok) << a->value;
  EXPECT_EQ(hosted_.request_count(), 0u);
  EXPECT_EQ(custom_.request_count(), 0u);
  // Keeps the first line, the body of the first request. If the file had no line break, find would
  // give npos and substr the whole text.
  auto body = json::parse(testing::read_file(requests).substr(0, testing::read_file(requests).find('\n')));
  EXPECT_EQ(body["model"], "local");
  // A reply may arrive in several Text events, so the pieces are joined before the search.
  std::string text;
  for (auto& e : agent_events())
    if (e["type"] == "Text") text += e["data"]["content"].get<std::string>();
  EXPECT_NE(text.find("local"), std::string::npos) << text;
  const auto status = node::node_status_json(node_);
  // The end of the turn does not stop the server; it stays ready with the model loaded until
  // TearDown.
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["model_id"], model);
}

TEST_F(AgentRunTest, SessionsAreSettledAcrossNewChatAndSwitch) {
  EXPECT_FALSE(state_->current_session.get().has_value());
  hosted_.enqueue(answer("one"));
  ASSERT_TRUE(run()->ok);
  const std::string first = started_session();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(state_->current_session.get(), first);
  EXPECT_EQ(agent_key_entry(), first);
  EXPECT_TRUE(listed(first));

  hosted_.enqueue(answer("two"));
  ASSERT_TRUE(run()->ok);
  // Without new_chat in between, a second message continues the current session and opens no
  // other.
  EXPECT_EQ(started_session(), first);

  ASSERT_TRUE(host_->invoke("new_chat")->ok);
  hosted_.enqueue(answer("three"));
  ASSERT_TRUE(run()->ok);
  const std::string second = started_session();
  EXPECT_NE(second, first);
  EXPECT_EQ(agent_key_entry(), second);
  EXPECT_TRUE(listed(second));

  ASSERT_TRUE(host_->invoke("switch_session", json{{"sid", first}})->ok);
  hosted_.enqueue(answer("four"));
  ASSERT_TRUE(run()->ok);
  EXPECT_EQ(started_session(), first);
  // Switching back changes the session the turn runs in but not the table entry, which still names
  // the session created last. The runs so far used first, first, second, first, and the entry
  // stays at second.
  EXPECT_EQ(agent_key_entry(), second);

  // A route failure still leaves a new session settled, current and stored.
  ASSERT_TRUE(host_->invoke("new_chat")->ok);
  // Index 7 parses but the list has one provider, so the route fails. The session must have been
  // created before the route was chosen, or the checks below would find none.
  state_->model.set("custom:7");
  auto a = run();
  ASSERT_TRUE(a && !a->ok);
  auto current = state_->current_session.get();
  ASSERT_TRUE(current.has_value());
  EXPECT_NE(*current, first);
  EXPECT_NE(*current, second);
  EXPECT_TRUE(listed(*current));
  EXPECT_TRUE(errors().empty());
}

TEST_F(AgentRunTest, ASecondMessageOfARunningSessionIsRefused) {
  // A fixed id lets the test find this turn's cancel token later. The session row is created by
  // hand, since the state is told of a session that the store does not have yet.
  state_->current_session.set("busy-session");
  ASSERT_TRUE(fw::create_session(*store_, "busy-session", std::nullopt, "corvane-desktop", std::nullopt));
  hosted_.enqueue(stuck());
  ReplyProbe first;
  // Goes straight to the dispatcher because run() waits for the answer, and this turn gives none
  // until it is cancelled. The probe collects the reply instead.
  shell::CommandCall call{.name = "agent_run", .payload = json{{"message", "one"}}, .reply = first.reply()};
  ASSERT_TRUE(dispatch_command(host_->app(), call));
  // The second message may be sent only once the first turn is seen to run; otherwise it could get
  // in first and take the stalled reply itself.
  ASSERT_TRUE(fw::testing::eventually(
      [&] {
        for (auto& e : agent_events())
          if (e["type"] == "Text") return true;
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10)));

  auto second = run("two");
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok);
  EXPECT_EQ(second->error(), fw::kBusyError);
  auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], (json{{"message", fw::kBusyError}, {"recoverable", true}}));
  EXPECT_EQ(first.count(), 0u);  // the first turn goes on

  // End the first turn through its token; the session is accepted again.
  state_->runtime->cancel_tokens.with([](auto& tokens) { tokens.at("busy-session").cancel(); });
  // The session stays busy until the first turn has ended, so its answer is awaited before the
  // third message is sent.
  auto done = first.wait();
  ASSERT_TRUE(done.has_value());
  hosted_.enqueue(answer("again"));
  auto third = run("three");
  ASSERT_TRUE(third && third->ok) << third->value;
}

TEST_F(AgentRunTest, ForceIdleReportsTwiceStoresTheErrorAndRejectsOpenAsks) {
  // 400 ms lies far below the 20 s chunk gap and the 30 s stall, so it is this limit that ends the
  // turn.
  state_->runtime->settings.force_idle_limits[1] = fw::Millis(400);
  state_->current_session.set("slow-session");
  ASSERT_TRUE(fw::create_session(*store_, "slow-session", std::nullopt, "corvane-desktop", std::nullopt));
  // One ask belongs to the session being stopped and one to another session, which shows that the
  // rejection goes by session. The test keeps the receiving ends and moves the senders into the
  // table.
  auto [tx_mine, rx_mine] = fw::make_oneshot<std::string>();
  auto [tx_other, rx_other] = fw::make_oneshot<std::string>();
  state_->runtime->pending_permissions.with([&](fw::PendingPermissionTable& table) {
    fw::insert_pending_permission(table, "ask-1",
                                  fw::PendingPermission{"slow-session", std::move(tx_mine)});
    fw::insert_pending_permission(table, "ask-2",
                                  fw::PendingPermission{"elsewhere", std::move(tx_other)});
  });
  hosted_.enqueue(stuck());
  auto a = run();
  ASSERT_TRUE(a.has_value());
  ASSERT_FALSE(a->ok);
  EXPECT_EQ(a->error(), fw::kForceIdleError);
  auto errs = errors();
  // The page first gets a recoverable notice and then the final error, which is also the text of
  // the rejection. The transcript keeps a single entry for the two events.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], (json{{"message", fw::kForceIdleNotice}, {"recoverable", true}}));
  EXPECT_EQ(errs[1], (json{{"message", fw::kForceIdleError}, {"recoverable", false}}));
  EXPECT_EQ(stored_errors("slow-session"),
            std::vector<std::string>{R"({"message":"forceIdle: turn 超时未退出，已强制停止"})"});

  auto mine = rx_mine.recv(fw::deadline_in(fw::Millis(5000)), fw::CancelToken());
  EXPECT_EQ(mine.outcome, fw::WaitOutcome::Ready);
  EXPECT_EQ(mine.value, "reject");
  // The run is over by now, so a rejection sent by mistake would already be waiting and 10 ms are
  // enough to show that there is none.
  EXPECT_EQ(rx_other.recv(fw::deadline_in(fw::Millis(10)), fw::CancelToken()).outcome,
            fw::WaitOutcome::TimedOut);
  // Both at once, in the runtime's lock order.
  state_->runtime->cancel_tokens.with([&](const auto& tokens) {
    state_->runtime->running_sessions.with([&](const auto& running) {
      // Both entries of the stopped turn must be gone; a session left in the running table would
      // be refused as busy at its next message.
      EXPECT_TRUE(tokens.empty());
      EXPECT_TRUE(running.empty());
    });
  });
}

TEST_F(AgentRunTest, AnAskIsSkippedAtOnceAndTheTurnGoesOn) {
  // No page command answers a permission ask: the desktop's runtime skips
  // the call at once instead of holding the turn for the ask's time limit.
  state_->runtime->settings.permission_timeout = fw::Millis(3'000);
  // A real folder makes the check meaningful: had the command been run, the folder would no longer
  // exist.
  const auto kept = home_.path() / "kept";
  std::filesystem::create_directories(kept);
  hosted_.enqueue(tool_call("bash", json{{"command", "rm -rf " + kept.string()}}));
  // The skipped call still yields a tool result, and the model is asked again with it; this reply
  // serves that second request.
  hosted_.enqueue(answer("not removed"));
  auto a = run();
  ASSERT_TRUE(a && a->ok) << (a ? a->value.dump() : "no answer");
  EXPECT_TRUE(std::filesystem::exists(kept));
  std::vector<std::string> seen;
  for (auto& e : agent_events()) seen.push_back(e["type"]);
  EXPECT_NE(std::ranges::find(seen, "PermissionAsk"), seen.end());
  EXPECT_EQ(seen.back(), "TurnComplete");
  // The model read as the call's result that the window could not ask, not
  // that the user declined.
  ASSERT_EQ(hosted_.request_count(), 2u);
  // The second request repeats the conversation so far, so its last message is the result of the
  // skipped call.
  const auto messages = json::parse(hosted_.requests().back().body)["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_EQ(messages.back()["content"], "此操作需要用户确认，但当前窗口无法确认，已跳过");
}

TEST_F(AgentRunTest, ATurnErrorIsReportedOnceAndStored) {
  hosted_.enqueue(FakeReply::error(400, "bad request"));
  auto a = run();
  ASSERT_TRUE(a && !a->ok);
  auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["message"], a->error());
  EXPECT_EQ(errs[0]["recoverable"], false);
  // The stored entry holds the message alone; the recoverable flag goes to the page but not into
  // the transcript.
  EXPECT_EQ(stored_errors(started_session()),
            std::vector<std::string>{fw::dump_json(json{{"message", a->error()}})});
  // A successful turn adds no Error event.
  hosted_.enqueue(answer("fine"));
  ASSERT_TRUE(run()->ok);
  EXPECT_EQ(errors().size(), 1u);
  // No new_chat came in between, so the second turn ran in the same session and its transcript
  // still has the one error.
  EXPECT_EQ(stored_errors(started_session()).size(), 1u);
}

// Start-up found events.db damaged and took the fallback store: the first
// turn of the run says so right after its TurnStarted (where the page binds
// its reply), as one recoverable Error with start-up's notice, followed by
// any other notice of the start (keys that could not be hidden), and no
// later turn says them again. The turns run and are kept as usual.
TEST_F(AgentRunTest, TheFirstTurnSaysWhatTheStartHadToTell) {
  const auto folder = home_.path() / ".corvane";
  testing::write_text(folder / "config.toml",
                      "default_provider = \"p\"\n\n[[providers]]\nname = \"p\"\nbase_url = \"" +
                          hosted_.base_url() + "\"\napi_key = \"cvn-hosted\"\nmodels = [\"m1\"]\n");
  // 4096 bytes of "x" are no database, so start-up cannot use the file and has to fall back.
  testing::write_text(folder / "events.db", std::string(4096, 'x'));
  const auto cwd = home_.path() / "cwd";
  std::filesystem::create_directories(cwd);
  const auto old_cwd = std::filesystem::current_path();
  // The fallback store is created in the current folder, so the test moves into a temporary one
  // for the call. The old folder is restored before the first assertion, because a failing ASSERT
  // returns at once and would leave the whole test process in the wrong place.
  std::filesystem::current_path(cwd);
  auto v = resolve_startup();
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_TRUE(v->store.fallback_notice.has_value());
  const std::string notice = *v->store.fallback_notice;
  EXPECT_NE(notice.find((cwd / "corvane.db").string()), std::string::npos) << notice;
  auto store = v->store.store;
  auto state = startup_desktop_state(*v, DesktopSettings{});
  // As the program adds it when its keys could not be hidden.
  const std::string credentials = credentials_notice("not dumpable: refused");
  // Appended after start-up's own notice, which fixes the order expected below: the store notice
  // first, then this one.
  state->start_notices.with([&](auto& n) { n.push_back(credentials); });
  shell::AppBuilder b;
  b.manage(state);
  b.manage(node_);
  b.invoke_handler(dispatch_command);
  auto host = shell::HeadlessHost::start(std::move(b));

  // agent_events() reads the fixture's host, while these turns run on the host built here, so the
  // events are gathered again from this one.
  auto types_and_errors = [&] {
    std::vector<std::string> types;
    std::vector<json> errs;
    for (const auto& e : host->events("agent-event")) {
      types.push_back(e.payload()["type"]);
      if (e.payload()["type"] == "Error") errs.push_back(e.payload()["data"]);
    }
    return std::pair{types, errs};
  };
  for (const char* message : {"one", "two"}) {
    hosted_.enqueue(answer(std::string("answer ") + message));
    auto a = host->invoke("agent_run", json{{"message", message}});
    ASSERT_TRUE(a && a->ok) << (a ? a->value.dump() : "no answer");
  }
  auto [types, errs] = types_and_errors();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "TurnStarted");
  EXPECT_EQ(types[1], "Error");
  EXPECT_EQ(types[2], "Error");
  // Both turns start and complete, yet there are two errors in all, and both stand directly after
  // the first TurnStarted; the second turn therefore added none.
  EXPECT_EQ(std::count(types.begin(), types.end(), "TurnStarted"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "TurnComplete"), 2);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], (json{{"message", notice}, {"recoverable", true}}));
  EXPECT_EQ(errs[1], (json{{"message", credentials}, {"recoverable", true}}));
  EXPECT_NE(credentials.find("not dumpable: refused"), std::string::npos);
  // The notices are removed from the state once told, which is what keeps later turns from
  // repeating them.
  EXPECT_TRUE(state->start_notices.get().empty());
  auto sessions = fw::list_active_sessions(*store);
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  // Both messages went into one session, and the fallback store lists it like an ordinary one.
  EXPECT_EQ(sessions->size(), 1u);
  host.reset();
}

}  // namespace
}  // namespace corvane::app
