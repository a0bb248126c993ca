#include "app/agent_run.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/custom_providers.h"
#include "app/desktop_state.h"
#include "app/event_sink.h"
#include "app/node_commands.h"
#include "base/number.h"

#include "agent_loop/run_entry.h"
#include "agent_loop/runtime.h"
#include "node/start.h"
#include "node/state.h"
#include "tools/definitions.h"
#include "tools/executor.h"

namespace corvane::app {
namespace {

constexpr std::string_view kSystemPrompt = "You are the Corvane assistant — an AI running on the open compute network, a decentralized grid of community GPUs. Be concise and direct.";
constexpr std::string_view kLocalPrefix = "local:";

}  // namespace

std::string_view desktop_system_prompt() { return kSystemPrompt; }

std::optional<std::uint64_t> parse_custom_index(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  return fw::parse_unsigned(rest);
}

std::string settle_session(DesktopState& state) {
  // current_session stays locked while a new session is made, so two first
  // messages settle on one session.
  return state.current_session.with([&](std::optional<std::string>& current) {
    // A cleared conversation is followed by a new one, never by the one the
    // agent had before. On a store failure the turn still runs, in a session
    // the store does not list.
    if (!current) {
      current = fw::new_session_for_agent(*state.runtime, kDesktopAgentId, std::nullopt);
    }
    return *current;
  });
}

namespace {

std::expected<ModelRoute, std::string> choose_route(const shell::AppHandle& app,
                                                    DesktopState& state,
                                                    const node::SharedNode& ns,
                                                    const std::string& model) {
  if (model.starts_with(kLocalPrefix)) {
    // A stop before this message does not cancel this start.
    node::clear_stop_request(ns);
    auto port = node::start_node(node_event_sink(app), ns, model.substr(kLocalPrefix.size()));
    if (!port) return std::unexpected(fmt::format(kLocalUnavailable, port.error()));
    return ModelRoute{"local", "local", node::local_server_base_url(*port)};
  }
  if (model.starts_with(kCustomModelPrefix)) {
    auto index = parse_custom_index(std::string_view(model).substr(kCustomModelPrefix.size()));
    if (!index) return std::unexpected(std::string(kBadCustomIdx));
    return state.custom_providers.with(
        [&](const std::vector<CustomProvider>& list) -> std::expected<ModelRoute, std::string> {
          if (*index >= list.size()) return std::unexpected(std::string(kCustomNotFound));
          const auto& p = list[static_cast<std::size_t>(*index)];
          return ModelRoute{p.api_key, p.model, p.base_url};
        });
  }
  return ModelRoute{state.api_key.get(), model, std::nullopt};
}

// A turn's events on their way to the window, followed, right after the
// turn's first TurnStarted (where the page binds its reply), by the start's
// notices the state still has: once in the program's run, each as one
// recoverable Error, the shape of the engine's own notice about a store
// that cannot write.
class StartNoticeSink final : public fw::EventSink {
 public:
  StartNoticeSink(std::shared_ptr<fw::EventSink> inner, std::shared_ptr<DesktopState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  void emit_agent_event(fw::AgentEvent event) override {
    const bool started = std::holds_alternative<fw::AgentEvent::TurnStarted>(event.value);
    inner_->emit_agent_event(std::move(event));
    if (!started) return;
    auto notices = state_->start_notices.with(
        [](std::vector<std::string>& n) { return std::exchange(n, {}); });
    for (auto& notice : notices) {
      inner_->emit_agent_event(fw::AgentEvent::Error{std::move(notice), true});
    }
  }

 private:
  std::shared_ptr<fw::EventSink> inner_;
  std::shared_ptr<DesktopState> state_;
};

}  // namespace

CommandResult agent_run(const shell::AppHandle& app, const std::shared_ptr<DesktopState>& state,
                        const node::SharedNode& ns, const std::string& message) {
  const std::string session_id = settle_session(*state);
  const std::string model = state->model.get();
  auto route = choose_route(app, *state, ns, model);
  if (!route) return std::unexpected(route.error());

  fw::TurnRequest request;
  request.budget_cap = std::nullopt;
  request.session_id = session_id;
  request.input = message;
  request.agent_id = std::string(kDesktopAgentId);
  request.mode = "auto";
  request.api_key = std::move(route->api_key);
  request.system_prompt = std::string(kSystemPrompt);
  request.work_dir = std::nullopt;
  request.attachments = std::nullopt;
  request.model = std::move(route->model);
  request.base_url = std::move(route->base_url);
  request.tier = fw::Tier::Standard;

  std::shared_ptr<fw::EventSink> sink = std::make_shared<WindowEventSink>(app, state);
  if (state->start_notices.with([](const auto& n) { return !n.empty(); }))
    sink = std::make_shared<StartNoticeSink>(std::move(sink), state);

  auto done = fw::run_agent_turn(fw::AgentRun{
      .runtime = state->runtime,
      .request = std::move(request),
      .sink = std::move(sink),
      .tools = fw::tool_definitions(),
      .executor = std::make_shared<fw::BuiltinTools>(),
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return json();
}


}  // namespace corvane::app
