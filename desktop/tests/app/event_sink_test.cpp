/*
 * Checks how WindowEventSink passes agent events to the window, using a headless host that records
 * what reaches it. Each test starts a host, builds a sink on its app, emits, and then reads the
 * record back through the host. The cases cover the payload and its order, several threads sharing
 * one sink, and a host told to fail its emits. Stderr is captured around the emits where it
 * matters, because a failed emit shows up there and not at the caller.
 */
#include "app/event_sink.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless_host.h"

namespace corvane::app {
namespace {

using fw::AgentEvent;

std::unique_ptr<shell::HeadlessHost> start_host() {
  shell::AppBuilder b;
  return shell::HeadlessHost::start(std::move(b));
}

TEST(WindowEventSink, EachEmitIsOneAgentEventWithTheSerialisedPayload) {
  auto host = start_host();
  WindowEventSink sink(host->app());
  const std::vector<AgentEvent> events = {
      AgentEvent::Text{"你好"},
      AgentEvent::Error{"boom", true},
      AgentEvent::TurnStarted{"s", "t", "in"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& e : events) sink.emit_agent_event(e);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto sent = host->events();
  ASSERT_EQ(sent.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(sent[i].event, "agent-event");
    EXPECT_EQ(sent[i].payload_json, fw::serialize_agent_event(events[i]));
  }
  // A literal pins the wire format itself; the loop above compares only with the serialiser's own
  // output.
  EXPECT_EQ(sent[1].payload_json, R"({"type":"Error","data":{"message":"boom","recoverable":true}})");
}

TEST(WindowEventSink, OrderIsKeptPerThreadAcrossThreads) {
  auto host = start_host();
  auto sink = std::make_shared<WindowEventSink>(host->app());
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sink, t] {
      for (int i = 0; i < kEach; ++i)
        sink->emit_agent_event(AgentEvent::Text{std::to_string(t) + ":" + std::to_string(i)});
    });
  }
  for (auto& th : threads) th.join();
  auto sent = host->events("agent-event");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the number expected next from thread t. The text "2:17" splits into t = 2 and i =
  // 17, so next[2] must be 17. Threads may interleave freely, but a gap, a repeat or a swap within
  // one thread fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : sent) {
    auto text = e.payload()["data"]["content"].get<std::string>();
    int t = std::stoi(text.substr(0, text.find(':')));
    int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[t]) << text;
    next[t] = i + 1;
  }
}

TEST(WindowEventSink, AFailedEmitWritesOneLineWithTheHostsText) {
  auto host = start_host();
  WindowEventSink sink(host->app());
  host->fail_emits("window gone");
  ::testing::internal::CaptureStderr();
  sink.emit_agent_event(AgentEvent::Text{"x"});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[window-event-sink] emit FAILED: window gone\n");
  // Clearing the failure shows that one failed emit does not stop later ones on the same sink.
  host->fail_emits(std::nullopt);
  ::testing::internal::CaptureStderr();
  sink.emit_agent_event(AgentEvent::Text{"y"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto sent = host->events("agent-event");
  ASSERT_EQ(sent.size(), 1u);  // nothing was retried
  EXPECT_EQ(sent[0].payload()["data"]["content"], "y");
}

}  // namespace
}  // namespace corvane::app
