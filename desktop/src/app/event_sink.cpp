#include "app/event_sink.h"

#include <cstdio>

#include <fmt/format.h>

namespace corvane::app {

void WindowEventSink::emit_agent_event(fw::AgentEvent event) {
  if (state_ && state_->page_loads.load() != page_load_) return;
  // The event is serialised once; the host hands the same payload to every
  // window and listener.
  auto sent = app_.emit_json_text(kAgentEventName, fw::serialize_agent_event(event));
  if (sent) return;
  auto line = fmt::format("[window-event-sink] emit FAILED: {}\n", sent.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvane::app
