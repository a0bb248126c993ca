// One turn's record: what the turn driver and each step of the turn share
// (the stream step, compaction, the tool batch and its calls, permission
// asks, delegation). The caller fills it for run_turn_loop, which takes it
// over; each step borrows it by reference for the step's length and takes
// only what is its own alone (the step's request, the route, the tracker, a
// call) as arguments. A field added here reaches every step.
//
// Thread rules: a plain record, read by the turn's task; the shared parts
// (runtime, sink, executor, gate) are thread-safe themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/run_gate.h"
#include "agent_loop/turn_request.h"
#include "base/cancel.h"
#include "llm_client/chat.h"

namespace fw {

struct AgentRuntime;
struct EngineSettings;
class EventSink;
class EventStore;
class ToolExecutor;

struct TurnContext {
  std::shared_ptr<AgentRuntime> runtime;
  // The turn's working request: the caller's, in which the driver switches
  // `mode` to "plan" when the turn starts plan-first. Every step after that
  // sees the switched mode.
  TurnRequest request;
  std::string turn_id;
  // The builtin definitions the turn offers besides the capability servers'
  // tools; a delegated employee is offered them without "enable_capability".
  std::vector<ToolDefinition> tools;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<ToolExecutor> executor;
  // The run's token: the turn only reads it; a delegated employee's run gets
  // a child of it.
  CancelToken cancel;
  // Every store write of the turn passes it (the caller gates the sink with
  // the same gate); once it is closed the turn writes nothing more. A
  // delegated employee's run gets a child of it.
  RunGateRef gate;

  const std::string& session_id() const { return request.session_id; }
  EventStore& store() const;
  const EngineSettings& settings() const;
  // The base URL of the turn's model requests: the request's own, else the
  // runtime's.
  std::string_view endpoint() const;
};

}  // namespace fw
