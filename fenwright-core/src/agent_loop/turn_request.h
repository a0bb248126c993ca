// The settings of one turn of the agent: a plain value record, filled by the
// desktop's run command or by a delegation, read by the turn driver and the
// steps it calls. Copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm_client/request.h"
#include "prompt/system_prompt.h"

namespace fw {

struct TurnRequest {
  std::string session_id;
  std::string input;
  std::string agent_id;
  std::optional<std::string> system_prompt;
  Tier tier = Tier::Quick;
  std::string mode;  // "ask", "auto" or "plan"; other texts act as "auto"
  std::optional<std::string> work_dir;
  std::optional<std::vector<Attachment>> attachments;
  std::optional<double> budget_cap;  // yuan
  std::string api_key;
  std::optional<std::string> model;  // bypasses routing when present
  std::optional<std::string> base_url;
};

// An independent copy: the copy constructor, since the record holds values
// only. A turn's working request is the copy in its own record
// (TurnContext), which run_turn_loop takes over, so only the tests call this
// one; it stays as one of the engine's named operations.
inline TurnRequest clone_turn_request(const TurnRequest& request) {
  return request;
}

// The fields the request-message builder reads, borrowed from `request`.
PromptRequest prompt_request(const TurnRequest& request);

// The request messages of a step for this turn (see prompt/system_prompt.h).
std::expected<std::vector<ChatMessage>, std::string> build_system_prompt(
    EventStore& store, std::string_view session_id, const TurnRequest& request);

}  // namespace fw
