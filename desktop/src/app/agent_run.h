// The agent run command: settles the session (the current one, else a new
// session that becomes current), picks the model route from the selected id
// ("local:<catalogue id>", "custom:<index>", otherwise a hosted model id),
// fills the desktop's TurnRequest and runs one whole turn with
// fw::run_agent_turn (busy refusal, force-idle limit, clean-up, "reject" for
// open asks and the final error report are the engine's). The first turn
// of the run sends the state's start_notices (startup.h: the fallback store,
// keys that could not be hidden) right after its TurnStarted, each as one
// recoverable Error; later turns do not.
//
// Thread rules: runs as a task. current_session's lock is held while the
// session is settled (across the store call that creates one); the other
// DesktopState locks and the node lock are held only to copy or clear a
// value; no lock is held during the turn or the local server start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace corvane::node {
class Node;
using SharedNode = std::shared_ptr<Node>;
}  // namespace corvane::node

namespace corvane::app {

struct DesktopState;

inline constexpr std::string_view kDesktopAgentId = "corvane-desktop";
inline constexpr std::string_view kBadCustomIdx = "bad custom provider idx";
inline constexpr std::string_view kCustomNotFound = "custom provider not found";
inline constexpr std::string_view kLocalUnavailable = "local model unavailable: {}";

// The system prompt of desktop turns.
std::string_view desktop_system_prompt();

// The index after "custom:": optional "+", then one or more ASCII digits,
// fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_custom_index(std::string_view rest);

// Where a turn's model lives.
struct ModelRoute {
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;  // none: the runtime's base URL
};

// The session of the next turn: the current one, else a new stored session
// (recorded under the desktop agent's key) that becomes current.
std::string settle_session(DesktopState& state);

CommandResult agent_run(const shell::AppHandle& app, const std::shared_ptr<DesktopState>& state,
                        const node::SharedNode& ns, const std::string& message);

}  // namespace corvane::app
