#include "agent_loop/run_gate.h"

#include <fmt/format.h>

#include "agent_loop/events.h"
#include "base/log.h"

namespace fw {

std::shared_ptr<RunGate> RunGate::child() {
  auto gate = std::make_shared<RunGate>();
  gate->write_failure_reported_ = write_failure_reported_;  // not shared yet: no lock needed
  std::lock_guard l(mu_);
  if (closed_) {
    gate->closed_ = true;
    return gate;
  }
  std::erase_if(children_, [](const std::weak_ptr<RunGate>& c) { return c.expired(); });
  children_.push_back(gate);
  return gate;
}

void RunGate::close() {
  std::vector<std::weak_ptr<RunGate>> children;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    children.swap(children_);
  }
  // Outside our lock: a child's pass in flight may be sending through a
  // sink gated by this gate, which must not wait for us.
  for (auto& c : children) {
    if (auto gate = c.lock()) gate->close();
  }
}

bool RunGate::is_closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void RunGate::report_failed_write(EventSink& sink, std::string_view error) {
  if (write_failure_reported_->exchange(true)) return;
  log::warn(log::kAgentLoop, kStoreWriteFailedLog, error);
  sink.emit_agent_event(AgentEvent::Error{fmt::format(kStoreWriteFailedNotice, error), true});
}

}  // namespace fw
