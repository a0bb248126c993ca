// The window event sink: every AgentEvent of a turn leaves the program as one
// window event "agent-event" whose payload is serialize_agent_event's JSON.
//
// Thread rules: emit_agent_event may be called from any thread, by several
// turns at once; the sink keeps no state and takes no lock of its own (the
// host orders deliveries through its one queue).
#pragma once

#include <string>
#include <string_view>

#include "agent_loop/events.h"
#include "shell/shell_port.h"

namespace corvane::app {

inline constexpr std::string_view kAgentEventName = "agent-event";

class WindowEventSink final : public fw::EventSink {
 public:
  explicit WindowEventSink(shell::AppHandle app) : app_(std::move(app)) {}
  // Emits the event; on failure writes one line "[window-event-sink] emit
  // FAILED: <why>" (the host's text) to standard error.
  void emit_agent_event(fw::AgentEvent event) override;

 private:
  shell::AppHandle app_;
};

}  // namespace corvane::app
