/*
 * Reaches the turn's shared parts through runtime, which must be set; the returned references and
 * view must not outlive their owners.
 */
#include "agent_loop/turn_context.h"

#include "agent_loop/runtime.h"

namespace fw {

EventStore& TurnContext::store() const {
  return *runtime->event_store;
}

const EngineSettings& TurnContext::settings() const {
  return runtime->settings;
}

std::string_view TurnContext::endpoint() const {
  return request.base_url ? std::string_view(*request.base_url)
                          : std::string_view(runtime->llm.base_url);
}

}  // namespace fw
