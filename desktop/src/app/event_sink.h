// The window event sink: every AgentEvent of a turn leaves the program as one
// window event "agent-event" whose payload is serialize_agent_event's JSON.
//
// Thread rules: emit_agent_event may be called from any thread, by several
// turns at once; the sink changes no state and takes no lock of its own (the
// host orders deliveries through its one queue).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent_loop/events.h"
#include "app/desktop_state.h"
#include "shell/shell_port.h"

namespace corvane::app {

inline constexpr std::string_view kAgentEventName = "agent-event";

class WindowEventSink final : public fw::EventSink {
 public:
  explicit WindowEventSink(shell::AppHandle app) : app_(std::move(app)) {}
  // A turn's sink: its events go to the page load it was made under
  // (DesktopState::page_loads) and are dropped once the page has been loaded
  // again; the turn itself goes on.
  WindowEventSink(shell::AppHandle app, std::shared_ptr<const DesktopState> state)
      : app_(std::move(app)), state_(std::move(state)), page_load_(state_->page_loads.load()) {}
  // Emits the event; on failure writes one line "[window-event-sink] emit
  // FAILED: <why>" (the host's text) to standard error.
  void emit_agent_event(fw::AgentEvent event) override;

 private:
  shell::AppHandle app_;
  std::shared_ptr<const DesktopState> state_;
  std::uint64_t page_load_ = 0;
};

}  // namespace corvane::app
