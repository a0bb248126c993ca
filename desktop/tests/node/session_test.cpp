/*
 * Runs the relay and the session loop against fakes inside the test program: one plays the
 * service, handing out polls and recording requests, one plays the local chat server with scripted
 * answers, and a recorder keeps the node's events. The first tests call the sending and relaying
 * functions directly and read the results as soon as they return. The later ones start a session
 * that works in the background, so they wait for a request or an event, stop the session, and only
 * then compare what was recorded. The last test puts a started server in place of the fake chat.
 */
#include "node/session.h"
#include "node/start.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "node_test_util.h"
#include "testing/fake_node_service.h"
#include "testing/scoped_env.h"

namespace corvane::node {
namespace {

using fw::testing::BodyEnd;
using fw::testing::FakeLocalChat;
using fw::testing::FakeNodeService;
using fw::testing::NodeServiceRequest;
using fw::testing::PollReply;
using fw::testing::ScopedEnv;
using fw::testing::sse_event;
using fw::testing::StreamStep;
using namespace std::chrono_literals;

// The JSON payload of one stream event, without its framing: delta("a") gives
// {"choices":[{"delta":{"content":"a"}}]}. sse_event or a hand-written "data: " line goes around
// it.
std::string delta(const std::string& text) {
  return fw::dump_json(json{{"choices", {{{"delta", {{"content", text}}}}}}});
}

// A body that is not JSON throws here, which fails the test.
json body_of(const NodeServiceRequest& r) { return json::parse(r.body); }

// The constructor's body runs after all members exist, so the fake service already has its address
// there. A test that changes settings_ for a node builds node_ again afterwards.
class NodeSessionTest : public ::testing::Test {
 protected:
  NodeSessionTest() {
    settings_ = test::local_settings(home_.node_folder());
    settings_.node_service_base = service_.base_url();
    // Short enough that a poll answer delayed by 3000 ms counts as unanswered without slowing the
    // test much.
    settings_.service_timeout = 1500ms;
    node_ = new_node_state(settings_);
  }
  // Takes node_ and events_ as they are at the call, so a test that replaces them must do so
  // first. The peer id is written out and has to agree with the one derived from computer_name_.
  RelayTask relay_task(std::uint16_t port) {
    return RelayTask{"t1", "desk-test-pc", json::array({{{"role", "user"}, {"content", "hi"}}}),
                     port, node_, events_};
  }
  // Reads service_ only: tests that make their own service for each case have to collect its
  // chunks themselves.
  std::vector<json> chunks() {
    std::vector<json> out;
    for (auto& r : service_.requests_to("/task/chunk")) out.push_back(body_of(r));
    return out;
  }
  // How the text is divided over chunks depends on timing, so tests compare the joined text. Final
  // and error chunks carry no delta and are passed over.
  std::string joined_deltas() {
    std::string s;
    for (auto& c : chunks()) {
      if (c.contains("delta")) s += c["delta"].get<std::string>();
    }
    return s;
  }
  // Read under the node's lock, since a session may be changing the counter in the background.
  std::uint64_t tasks_done() {
    return test::with_state(node_, [](NodeInner& in) { return in.tasks_done; });
  }
  std::uint64_t tokens() {
    return test::with_state(node_, [](NodeInner& in) { return in.tokens; });
  }

  // The node's peer id ("desk-test-pc") is made from it.
  const ScopedEnv computer_name_{"COMPUTERNAME", "Test-PC"};
  // The order matters: the computer name above is set before the constructor makes the node, and
  // destruction runs backwards, so the fixture lets go of node_ and events_ before the fake
  // servers and the home folder disappear.
  test::TempHome home_;
  FakeNodeService service_;
  FakeLocalChat local_;
  NodeSettings settings_;
  SharedNode node_;
  std::shared_ptr<test::Recorder> events_ = std::make_shared<test::Recorder>();
};

TEST_F(NodeSessionTest, LocalRequestBody) {
  local_.set_reply(200, "{}");
  const json messages = json::array({{{"role", "user"}, {"content", "你好"}}});
  for (bool stream : {true, false}) {
    auto r = send_local_chat(settings_, messages, static_cast<std::uint16_t>(local_.port()), stream);
    ASSERT_TRUE(r.has_value()) << r.error();
    (void)r->body->read_all(r->deadline, fw::CancelToken::none());
  }
  auto bodies = local_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"max_tokens":512,"messages":[{"content":"你好","role":"user"}],)"
                       R"("model":"local","stream":true,"temperature":0.7})");
  EXPECT_EQ(bodies[1], R"({"max_tokens":512,"messages":[{"content":"你好","role":"user"}],)"
                       R"("model":"local","stream":false,"temperature":0.7})");
}

// However the same three events are framed or cut, the relay must post the same text, a single
// final chunk and a count of 2. The empty delta adds neither text nor a token.
TEST_F(NodeSessionTest, RelayFramingsGiveTheSameDeltas) {
  const std::string hello = delta("你好"), world = delta(", world"), empty = delta("");
  const std::string whole = sse_event(hello) + sse_event(empty) + sse_event(world);
  const std::string bytes_lf = whole;
  std::string crlf = sse_event(hello, true) + sse_event(empty, true) + sse_event(world, true);
  // A lone CR ends a line, so two in a row end the data line and then the event. The comment
  // between the last two events carries no data and must not become a delta or raise the count.
  std::string cr = "data: " + hello + "\r\r" + "data: " + empty + "\r\r: comment\r\rdata: " +
                   world + "\r\r";
  // "你" is three bytes: cut inside it.
  const std::size_t inside = whole.find("你") + 1;
  // Chunked is the default end: its framing shows that the body is complete, so those cases need
  // no [DONE]. The Close case has no such sign and sends it.
  struct Case {
    const char* what;
    std::vector<StreamStep> steps;
    BodyEnd end = BodyEnd::Chunked;
  } cases[] = {
      {"one piece", {StreamStep::send(whole)}},
      {"no framing: the close ends it, after [DONE]",
       {StreamStep::send(whole + "data: [DONE]\n\n")},
       BodyEnd::Close},
      {"one event a piece", {StreamStep::send(sse_event(hello)), StreamStep::send(sse_event(empty)),
                             StreamStep::send(sse_event(world))}},
      {"split inside a character",
       {StreamStep::send(whole.substr(0, inside)), StreamStep::wait(30ms),
        StreamStep::send(whole.substr(inside))}},
      {"CR LF", {StreamStep::send(crlf)}},
      {"CR LF split between CR and LF",
       {StreamStep::send(crlf.substr(0, crlf.find("\r\n") + 1)), StreamStep::wait(30ms),
        StreamStep::send(crlf.substr(crlf.find("\r\n") + 1))}},
      {"lone CR", {StreamStep::send(cr)}},
      {"last event without its blank line is dropped",
       {StreamStep::send(whole + "data: " + delta("!"))}},
  };
  // A new service, node and recorder for each case, because the counts below are per case: one
  // final chunk, one "done", one finished task. The fake chat is kept and just gets a new script.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNodeService service;
    settings_.node_service_base = service.base_url();
    node_ = new_node_state(settings_);
    events_ = std::make_shared<test::Recorder>();
    local_.set_stream(200, c.steps, c.end);
    relay_stream_task(relay_task(static_cast<std::uint16_t>(local_.port())));
    std::string joined;
    std::vector<json> finals;
    for (auto& r : service.requests_to("/task/chunk")) {
      auto b = body_of(r);
      if (b.contains("delta")) joined += b["delta"].get<std::string>();
      if (b.contains("finish")) finals.push_back(b);
    }
    // In the last case an accepted "!" would show up here as a longer text and below as a third
    // token.
    EXPECT_EQ(joined, "你好, world");
    ASSERT_EQ(finals.size(), 1u);
    // No stream here sends a usage, so the relay makes one from its own count: two non-empty
    // deltas, no prompt tokens, total 2.
    EXPECT_EQ(finals[0]["usage"], json({{"completion_tokens", 2}, {"prompt_tokens", 0},
                                        {"total_tokens", 2}}));
    EXPECT_EQ(events_->of_kind("done"),
              (std::vector<json>{{{"kind", "done"}, {"task_id", "t1"}, {"tokens", 2}}}));
    EXPECT_EQ(tasks_done(), 1u);
  }
}

// The server's usage says 99 completion tokens while two deltas arrive. The final chunk must hand
// on the 99 unchanged, yet the node's counter and the "done" event say 2.
TEST_F(NodeSessionTest, RelayPassesUsageThroughAndCountsDeltas) {
  const json usage = {{"completion_tokens", 99}, {"prompt_tokens", 4}, {"total_tokens", 103}};
  local_.set_stream(200, {StreamStep::send(sse_event(delta("a")) + sse_event(delta("b")) +
                                           sse_event(fw::dump_json(json{{"usage", usage}})) +
                                           "data: [DONE]\n\n")});
  relay_stream_task(relay_task(static_cast<std::uint16_t>(local_.port())));
  auto c = chunks();
  ASSERT_EQ(c.size(), 2u);  // a fast stream: one delta chunk at the end, then the final
  EXPECT_EQ(c[0], json({{"delta", "ab"}, {"peer_id", "desk-test-pc"}, {"task_id", "t1"}}));
  EXPECT_EQ(c[1]["usage"], usage);
  EXPECT_EQ(c[1]["finish"], true);
  EXPECT_TRUE(c[1]["latency_ms"].is_number_unsigned());
  // Guards against extra keys in the final chunk, which the single checks above would not notice.
  EXPECT_EQ(c[1].size(), 5u);
  EXPECT_EQ(tokens(), 2u);  // deltas, not the server's count
  EXPECT_EQ(events_->of_kind("done")[0]["tokens"], 2);
}

// Twelve pieces 80 ms apart make a stream of about 960 ms. Posting each one would give twelve
// chunks; with over 200 ms between posts, 960 / 200 rounds down to 4, and the flush at the end
// makes 5 at most.
TEST_F(NodeSessionTest, RelayPacesChunks) {
  std::vector<StreamStep> steps;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string piece = "p" + std::to_string(i) + " ";
    expected += piece;
    steps.push_back(StreamStep::send(sse_event(delta(piece))));
    steps.push_back(StreamStep::wait(80ms));
  }
  local_.set_stream(200, steps);
  const auto t0 = std::chrono::steady_clock::now();
  relay_stream_task(relay_task(static_cast<std::uint16_t>(local_.port())));
  // The limit on the count comes from the measured time, so a slow machine that stretches the
  // stream also raises what is allowed.
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(joined_deltas(), expected);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& r : service_.requests_to("/task/chunk")) {
    if (body_of(r).contains("delta")) at.push_back(r.at);
  }
  // At least two chunks show that text goes out while the stream still runs, not all at its end.
  ASSERT_GE(at.size(), 2u);
  // Chunks more than 200 ms apart, plus the end's flush.
  EXPECT_LE(at.size(), static_cast<std::size_t>(took / 200ms) + 1);
  // Stops before the last gap. With just two chunks there is nothing to compare and the loop does
  // not run.
  for (std::size_t i = 1; i + 1 < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 200ms) << i;  // the last one is the end's flush
  }
}

// A failed relay ends with an error chunk and never sends a finish. Text that came before the
// failure is still posted, ahead of the error, and the task does not count as done.
TEST_F(NodeSessionTest, RelayFailuresPostTheErrorChunk) {
  struct Case {
    const char* what;
    bool down;
    int status;
    std::vector<StreamStep> steps;
    std::string delta_before;
    BodyEnd end = BodyEnd::Chunked;
    std::string error;  // the failure text, when it is fixed
  } cases[] = {
      {"server down", true, 200, {}, ""},
      {"error status",
       false,
       500,
       {StreamStep::send("oops")},
       "",
       BodyEnd::Chunked,
       "local server answered HTTP 500 Internal Server Error: oops"},
      // The status line stays when the body of the error answer breaks off.
      {"error status, body broken off",
       false,
       503,
       {StreamStep::send("oo"), StreamStep::drop()},
       "",
       BodyEnd::Chunked,
       "local server answered HTTP 503 Service Unavailable"},
      {"breaks off",
       false,
       200,
       {StreamStep::send(sse_event(delta("half"))), StreamStep::drop()},
       "half"},
      // Without framing a cut looks like the end: only [DONE] tells them apart.
      {"no framing, closed before [DONE]",
       false,
       200,
       {StreamStep::send(sse_event(delta("half"))), StreamStep::drop()},
       "half",
       BodyEnd::Close,
       kStreamCut},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNodeService service;
    settings_.node_service_base = service.base_url();
    node_ = new_node_state(settings_);
    events_ = std::make_shared<test::Recorder>();
    local_.set_stream(c.status, c.steps, c.end);
    // free_port closes its socket before it returns, so a connection to that port finds no
    // listener unless another program takes it in the meantime.
    const auto port = c.down ? test::free_port() : static_cast<std::uint16_t>(local_.port());
    relay_stream_task(relay_task(port));
    std::vector<json> got;
    for (auto& r : service.requests_to("/task/chunk")) got.push_back(body_of(r));
    ASSERT_FALSE(got.empty());
    const json& last = got.back();
    ASSERT_TRUE(last.contains("error")) << last;
    EXPECT_TRUE(last["error"].is_string());
    if (!c.error.empty()) {
      EXPECT_EQ(last["error"], c.error);
    }
    EXPECT_EQ(last.size(), 3u);
    for (auto& g : got) EXPECT_FALSE(g.contains("finish"));
    if (!c.delta_before.empty()) {
      // The relay had "half" in hand when the stream ended; it has to be the first chunk, before
      // the error.
      EXPECT_EQ(got.front()["delta"], c.delta_before);
    }
    EXPECT_EQ(tasks_done(), 0u);
    // Called directly, the relay reports a failure by the chunk alone: no "done" and no "error"
    // event.
    EXPECT_TRUE(events_->events().empty());
  }
}

// The session runs in the background and uses the fixture's servers, so a test has to stop it and
// wait for its end before returning.
class RunningSession : public NodeSessionTest {
 protected:
  // Like relay_task, it takes the current events_ and node_: call it after replacing them.
  NodeSessionArgs args() {
    return NodeSessionArgs{events_, node_, "Qwen3-0.6B-Q8_0", "light", "",
                           static_cast<std::uint16_t>(local_.port())};
  }
  // Any "stopped" already in the recorder satisfies the wait, so a second session on the same
  // recorder needs wait_count instead. A failed assertion leaves only this helper; the calling
  // test goes on.
  void stop_and_wait() {
    stop_node_server(node_);
    ASSERT_TRUE(events_->wait_kind("stopped"));
  }
};

TEST_F(RunningSession, RegistersThenPollsIdleAndFailed) {
  // None of these five answers holds a task. An idle status, an empty object and unreadable text
  // inside 2xx all pass silently; of the five, the 503 alone leads to an event.
  service_.push_poll({200, R"({"status":"idle"})", 0ms});
  service_.push_poll({200, "{}", 0ms});
  service_.push_poll({200, "not json", 0ms});
  service_.push_poll({503, R"([1,2])", 0ms});
  service_.push_poll({200, "{}", 3000ms});  // longer than the service limit: a failed poll
  spawn_node_session(args());
  // Eight requests are the registration, the five polls above and two default ones. The second
  // default poll follows the answer to the first, which is the one that withdraws the refusal.
  ASSERT_TRUE(service_.wait_until([](auto& r) { return r.size() >= 8; }));
  stop_and_wait();

  auto reqs = service_.requests();
  ASSERT_GE(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].path, "/register");
  EXPECT_EQ(reqs[0].body,
            R"({"api_key":"","expert_type":"general","hardware":{"source":"corvane-desktop"},)"
            R"("mock":false,"model_name":"Qwen3-0.6B-Q8_0","peer_id":"desk-test-pc","tier":"light"})");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].path, "/task/poll/desk-test-pc");
    EXPECT_FALSE(reqs[i].has_authorization);
  }
  // Nothing while idle but the end, and the refusal (503) and its end: the
  // first poll answered inside 2xx after it. A poll without an answer (the
  // one past the limit) changes nothing.
  EXPECT_EQ(events_->events(),
            (std::vector<json>{
                {{"kind", "service"}, {"refusal", "HTTP 503 Service Unavailable: [1,2]"}},
                {{"kind", "service"}, {"refusal", nullptr}},
                {{"kind", "stopped"}}}));
}

// A service that refuses the registration and every poll: the session goes on
// polling, and the node's status says what the service answered, from the
// last refusal until a poll is answered inside 2xx; the page hears of each
// change, not of each poll.
TEST_F(RunningSession, RefusalsAreKeptUntilAPollSucceeds) {
  const std::string busy = R"({"error":"overloaded"})";
  // The line break at the end of the body is gone from the refusal text expected below.
  service_.set_post_status("/register", 500, "database down\n");
  service_.set_poll_default({500, busy, 0ms});
  spawn_node_session(args());
  // Two events because the texts differ: first the registration's refusal, then the polls'.
  ASSERT_TRUE(events_->wait_count("service", 2));
  // Six requests are the registration and five polls, all refused. The repeated poll refusals are
  // the same text, so the event count must still be two.
  ASSERT_TRUE(service_.wait_until([](auto& r) { return r.size() >= 6; }));
  const json refused = {{"kind", "service"}, {"refusal", "HTTP 500 Internal Server Error: " + busy}};
  EXPECT_EQ(events_->of_kind("service"),
            (std::vector<json>{
                {{"kind", "service"}, {"refusal", "HTTP 500 Internal Server Error: database down"}},
                refused}));
  auto st = node_status_json(node_);
  EXPECT_EQ(st["service_refusal"], refused["refusal"]);
  EXPECT_EQ(st["peer_id"], "desk-test-pc");
  EXPECT_EQ(body_of(service_.requests_to("/register").at(0))["peer_id"], st["peer_id"]);

  service_.set_poll_default({200, R"({"status":"idle"})", 0ms});
  ASSERT_TRUE(events_->wait_count("service", 3));
  EXPECT_EQ(events_->of_kind("service").back(), json({{"kind", "service"}, {"refusal", nullptr}}));
  EXPECT_EQ(node_status_json(node_)["service_refusal"], nullptr);
  // A refusal that comes back is said again.
  service_.set_poll_default({502, "", 0ms});
  ASSERT_TRUE(events_->wait_count("service", 4));
  // With an empty body the text is the status line alone, without a colon after it.
  EXPECT_EQ(node_status_json(node_)["service_refusal"], "HTTP 502 Bad Gateway");
  stop_and_wait();
  // The stop ends what the session was told.
  EXPECT_EQ(node_status_json(node_)["service_refusal"], nullptr);
  // Stopping clears the refusal in the status without a fifth "service" event.
  EXPECT_EQ(events_->of_kind("service").size(), 4u);
}

TEST_F(RunningSession, RunsAndReportsTasks) {
  const json reply = {{"choices", json::array()}, {"usage", {{"completion_tokens", 5}}}};
  local_.set_reply(200, fw::dump_json(reply));
  service_.push_poll({200, R"({"task_id":"t1","messages":[{"role":"user","content":"hi"}]})", 0ms});
  // A malformed task still runs, with defaults: the null id becomes "", the text "true" is not the
  // boolean and so means not streamed, and the missing messages become an empty array.
  service_.push_poll({200, R"({"task_id":null,"stream":"true"})", 0ms});
  spawn_node_session(args());
  // Waits for both results before stopping, so that the stop cannot come before the second task.
  ASSERT_TRUE(service_.wait_until([](auto& r) {
    return std::count_if(r.begin(), r.end(), [](auto& x) { return x.path == "/task/result"; }) >= 2;
  }));
  stop_and_wait();

  auto results = service_.requests_to("/task/result");
  ASSERT_EQ(results.size(), 2u);
  auto first = body_of(results[0]);
  EXPECT_EQ(first["result"], reply);
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["task_id"], "t1");
  EXPECT_EQ(first["peer_id"], "desk-test-pc");
  EXPECT_TRUE(first["latency_ms"].is_number_unsigned());
  EXPECT_EQ(body_of(results[1])["task_id"], "");
  auto bodies = local_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[1])["messages"], json::array());
  EXPECT_EQ(json::parse(bodies[1])["stream"], false);
  EXPECT_EQ(events_->of_kind("task"),
            (std::vector<json>{{{"kind", "task"}, {"stream", false}, {"task_id", "t1"}},
                               {{"kind", "task"}, {"stream", false}, {"task_id", ""}}}));
  EXPECT_EQ(events_->of_kind("done")[0], json({{"kind", "done"}, {"task_id", "t1"}, {"tokens", 5}}));
  EXPECT_EQ(tasks_done(), 2u);
  // Both tasks get the same reply, whose usage names 5 completion tokens: 2 × 5.
  EXPECT_EQ(tokens(), 10u);
}

TEST_F(RunningSession, FailedLocalRunsPostFailures) {
  struct Case {
    const char* what;
    bool down;
    int status;
    std::string body;
    std::string error;  // the failure text, when it is fixed
  } cases[] = {
      {"server down", true, 200, "{}", ""},
      // The server's own words after the status line, cut as the model's errors are.
      {"error status", false, 400, R"({"error":"Expected 'messages' to be an array"})",
       "local server answered HTTP 400 Bad Request: "
       R"({"error":"Expected 'messages' to be an array"})"},
      {"error status with a long body", false, 500, std::string(1000, 'x'),
       "local server answered HTTP 500 Internal Server Error: " + std::string(300, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNodeService service;
    settings_.node_service_base = service.base_url();
    node_ = new_node_state(settings_);
    events_ = std::make_shared<test::Recorder>();
    local_.set_reply(c.status, c.body);
    service.push_poll({200, R"({"task_id":"t9"})", 0ms});
    // Made after node_ and events_ were replaced, so the session reports to this case's recorder.
    auto a = args();
    if (c.down) a.port = test::free_port();
    spawn_node_session(a);
    ASSERT_TRUE(events_->wait_kind("error"));
    stop_and_wait();
    // Read after the session has ended, so it does not matter whether the event or the posted
    // result came first.
    auto results = service.requests_to("/task/result");
    ASSERT_EQ(results.size(), 1u);
    auto b = body_of(results[0]);
    EXPECT_EQ(b["success"], false);
    EXPECT_EQ(b["latency_ms"], 0);
    EXPECT_TRUE(b["result"]["error"].is_string());
    if (!c.error.empty()) {
      EXPECT_EQ(b["result"]["error"], c.error);
    }
    auto err = events_->of_kind("error");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["where"], "infer");
    // The service and the page are told the failure in the same words.
    EXPECT_EQ(err[0]["message"], b["result"]["error"]);
    EXPECT_EQ(tasks_done(), 0u);
  }
}

TEST_F(RunningSession, RepliesPastTheirBoundsAreNotReadOn) {
  // Each answer below exceeds its bound: 8192 bytes for the registration and over 5000 for the
  // first task against 4096, and over 10000 from the chat server against 8192.
  settings_.max_service_reply_bytes = 4096;
  settings_.max_local_reply_bytes = 8192;
  settings_.service_timeout = 60s;  // only the bound can end the register's endless answer
  node_ = new_node_state(settings_);
  service_.set_post_reply("/register",
                          {StreamStep::send(std::string(8192, ' ')), StreamStep::stall(60s)});
  // Valid JSON when read whole, so a session that ignored the bound would run it and a "big" task
  // would appear among the events.
  const std::string big_task =
      R"({"task_id":"big","messages":[{"role":"user","content":")" + std::string(5000, 'q') +
      R"("}]})";
  service_.push_poll({200, big_task, 0ms});  // past the bound: unreadable, never run
  service_.push_poll({200, R"({"task_id":"t2"})", 0ms});
  local_.set_reply(200, R"({"choices":[],"pad":")" + std::string(10000, 'p') + R"("})");
  spawn_node_session(args());
  // The 20 s limit is well below the 60 s stall and service timeout: a session that read on past
  // the bound would still be stuck in the registration when this wait gives up.
  ASSERT_TRUE(service_.wait_until(
      [](auto& r) {
        return std::any_of(r.begin(), r.end(), [](auto& x) { return x.path == "/task/result"; });
      },
      20s));
  stop_and_wait();
  EXPECT_EQ(events_->of_kind("task"),
            (std::vector<json>{{{"kind", "task"}, {"stream", false}, {"task_id", "t2"}}}));
  auto results = service_.requests_to("/task/result");
  ASSERT_EQ(results.size(), 1u);
  auto b = body_of(results[0]);
  EXPECT_EQ(b["success"], false);
  EXPECT_EQ(b["result"]["error"], local_reply_too_large_message(8192));
  EXPECT_EQ(tasks_done(), 0u);
}

// A boolean true for "stream" sends the task through the relay: its text arrives as chunks and
// nothing is posted as a result.
TEST_F(RunningSession, StreamedTaskGoesThroughTheRelay) {
  local_.set_stream(200, {StreamStep::send(sse_event(delta("x")) + sse_event(delta("y")))});
  service_.push_poll({200, R"({"task_id":"s1","stream":true})", 0ms});
  spawn_node_session(args());
  ASSERT_TRUE(events_->wait_kind("done"));
  stop_and_wait();
  EXPECT_TRUE(service_.requests_to("/task/result").empty());
  EXPECT_EQ(joined_deltas(), "xy");
  EXPECT_EQ(events_->of_kind("task")[0]["stream"], true);
}

TEST_F(RunningSession, EachSessionHasItsOwnStop) {
  spawn_node_session(args());
  // Two requests mean the first session has registered and begun to poll.
  ASSERT_TRUE(service_.wait_until([](auto& r) { return r.size() >= 2; }));
  // A stop, then at once a new start (which clears the shared request).
  stop_node_server(node_);
  // Withdraws the shared request perhaps before the first session has noticed it. That session
  // must end all the same, by a stop of its own.
  clear_stop_request(node_);
  spawn_node_session(args());
  ASSERT_TRUE(events_->wait_kind("stopped"));
  // Time for the second session to end wrongly, if the first one's stop reached it too.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_->of_kind("stopped").size(), 1u);  // the old one ended, the new one runs
  // Both sessions poll the same path, but the first has already reported its end, so requests
  // beyond this count come from the second.
  const auto before = service_.requests_to("/task/poll/desk-test-pc").size();
  ASSERT_TRUE(service_.wait_until([&](auto& r) {
    return std::count_if(r.begin(), r.end(), [](auto& x) { return x.path != "/register"; }) >
           static_cast<long>(before);
  }));
  stop_node_server(node_);
  // Counts to two, as the first session's "stopped" is still in the recorder.
  ASSERT_TRUE(events_->wait_count("stopped", 2));
}

}  // namespace
}  // namespace corvane::node

namespace corvane::node {
namespace {

// The whole road: the server started from the node's runtime folder, a
// session serving one whole and one streamed task on it.
TEST(NodeEndToEnd, SessionServesTasksOnTheStartedServer) {
  test::TempHome home;
  FakeNodeService service;
  NodeSettings s = test::local_settings(home.node_folder());
  s.node_service_base = service.base_url();
  s.port = test::free_port();
  auto node = new_node_state(s);
  auto events = std::make_shared<test::Recorder>();
  test::install_fake_runtime(s);
  const auto entry = model_catalogue().front();
  // Four bytes are enough of a model here, as the server installed above is a fake.
  test::write_file(models_dir(s) / entry.file, "gguf");
  // Set before the start: a change to the environment afterwards could not reach a process already
  // running.
  const ScopedEnv reply("FAKE_LLAMA_REPLY", "one two three");

  auto port = start_node(events, node, entry.id);
  ASSERT_TRUE(port.has_value()) << port.error();
  service.push_poll({200, R"({"task_id":"w","messages":[{"role":"user","content":"q"}]})", 0ms});
  service.push_poll({200, R"({"task_id":"s","stream":true,"messages":[]})", 0ms});
  spawn_node_session(NodeSessionArgs{events, node, entry.id, entry.tier, "key", *port});
  // One "done" for the whole task and one for the streamed task.
  ASSERT_TRUE(events->wait_count("done", 2));
  stop_node_server(node);
  ASSERT_TRUE(events->wait_kind("stopped"));

  auto results = service.requests_to("/task/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(body_of(results[0])["result"]["choices"][0]["message"]["content"], "one two three");
  std::string streamed;
  json final_chunk;
  for (auto& r : service.requests_to("/task/chunk")) {
    auto b = body_of(r);
    if (b.contains("delta")) streamed += b["delta"].get<std::string>();
    if (b.contains("finish")) final_chunk = b;
  }
  EXPECT_EQ(streamed, "one two three");
  EXPECT_EQ(final_chunk["usage"]["completion_tokens"], 3);
  // Held until the test returns. Declared last, it is released before node is destroyed.
  StateLock in(node);
  EXPECT_EQ(in->tasks_done, 2u);
  EXPECT_EQ(in->tokens, 6u);  // 3 from the whole reply's usage, 3 deltas
}

}  // namespace
}  // namespace corvane::node
