/*
 * Turns a turn's settings into the record the prompt builder reads; that record borrows from the
 * request, which must outlive it.
 */
#include "agent_loop/turn_request.h"

namespace fw {

PromptRequest prompt_request(const TurnRequest& request) {
  PromptRequest p;
  p.agent_id = request.agent_id;
  // Absent optional fields leave the record's defaults in place.
  if (request.system_prompt) p.system_prompt = *request.system_prompt;
  p.mode = request.mode;
  p.input = request.input;
  p.tier = request.tier;
  if (request.work_dir) p.work_dir = *request.work_dir;
  return p;
}

std::expected<std::vector<ChatMessage>, std::string> build_system_prompt(
    EventStore& store, std::string_view session_id, const TurnRequest& request) {
  return build_system_prompt(store, session_id, prompt_request(request));
}

}  // namespace fw
