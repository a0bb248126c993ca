#include "agent_loop/turn_driver.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "agent_loop/compaction_step.h"
#include "agent_loop/loop_helpers.h"
#include "agent_loop/plan_state.h"
#include "agent_loop/stream.h"
#include "agent_loop/text_checks.h"
#include "agent_loop/tool_batch.h"
#include "agent_loop/turn_history.h"
#include "agent_loop/turn_limits.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturate.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "event_store/event_store.h"
#include "hard_data_guard/hard_data_guard.h"
#include "mcp_bridge/mcp_bridge.h"
#include "routing/routing.h"

namespace fw {
namespace {

inline constexpr std::string_view kForcedModelReason = "强制模型(force_model) → {}";
inline constexpr std::string_view kPlanFirstLog =
    "[agent] 自动切「先出方案」：检测到复杂/高风险任务";
inline constexpr std::string_view kPlanArmedLog =
    "[agent] plan 批准已武装：用户表达执行意图，下次工具调用放行";
inline constexpr std::string_view kGuardLoadFailedLog =
    "[hard_data_guard] 拉工具结果失败，跳过拦截: {}";
inline constexpr std::string_view kGuardRevisedLog =
    "[hard_data_guard] 命中编造拦截，回答改写为反问（session={}，原回答前 60 字：{}）";
inline constexpr std::size_t kGuardLogAnswerChars = 60;
inline constexpr std::string_view kSessionRowMadeLog =
    "[agent] 会话 {} 没有会话行，已在本轮开始时补建";

std::uint64_t whole_millis(clock::MonoTime start) {
  const auto d = clock::mono_now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One turn's running state: its record, which every step borrows, and what
// the driver keeps between steps.
class Turn {
 public:
  explicit Turn(TurnContext turn)
      : turn_(std::move(turn)),
        rt_(*turn_.runtime),
        store_(turn_.store()),
        sink_(*turn_.sink),
        gate_(*turn_.gate),
        sid_(turn_.session_id()),
        start_(clock::mono_now()) {}

  std::expected<TurnEnd, std::string> run();

 private:
  void emit(AgentEvent e) { sink_.emit_agent_event(std::move(e)); }
  // A store write of the turn that gives nothing back (the usage rows);
  // nothing once the turn has been abandoned.
  template <typename Write>
  void write(Write&& w) {
    gate_.pass(std::forward<Write>(w));
  }
  // A store write that gives the store's result: the turn's first failure
  // is reported to the user (RunGate::write).
  template <typename Write>
  auto store(Write&& w) {
    return gate_.write(sink_, std::forward<Write>(w));
  }
  void store_message(std::string_view role, std::optional<std::string_view> content,
                     std::optional<std::string_view> tool_calls,
                     std::optional<std::string_view> tool_call_id,
                     std::optional<std::string_view> reasoning) {
    const std::string id = new_uuid_v4();
    (void)store([&] {
      return append_message(store_, NewMessage{.id = id,
                                               .session_id = sid_,
                                               .role = role,
                                               .content = content,
                                               .tool_calls = tool_calls,
                                               .tool_call_id = tool_call_id,
                                               .reasoning = reasoning});
    });
    // The kept history follows the turn, not the store: a message whose
    // write failed is still in the next request, or the model would answer
    // without the user's message.
    if (history_.loaded()) {
      auto text = [](std::optional<std::string_view> v) {
        return v ? std::optional<std::string>(*v) : std::nullopt;
      };
      history_.add(StoredMessage{std::string(role), text(content), text(tool_calls),
                                 text(tool_call_id), text(reasoning)});
    }
  }

  std::expected<RouteDecision, std::string> settle_model();
  void settle_plan_mode();
  // The session's stored messages, read once before the turn stores
  // anything; a failure is kept for the first step.
  void load_history();
  // The step's request: the kept one, or one with the step's compacted
  // list; an error when the history could not be loaded.
  std::expected<const ChatRequest*, std::string> build_request(const RouteDecision& route);
  void tool_step();
  void thinking_nudge();
  // The normal end; whether the turn was stopped.
  TurnEnd finish();
  // The failure end: the usage row is finished as an error and the text
  // goes back to the caller.
  std::unexpected<std::string> fail(std::string error, std::string_view error_type);
  void finish_usage(std::string_view status, bool cancelled, std::uint64_t duration_ms,
                    std::optional<std::string_view> error_type) {
    write([&] {
      finish_turn_usage(
          store_,
          TurnUsageFinish{.turn_id = turn_.turn_id,
                          .status = status,
                          .cancelled_by_user = cancelled,
                          .model_request_count = clamp_to_int64(tracker_.model_request_count),
                          .tool_call_count = clamp_to_int64(tracker_.tool_calls_run),
                          .tool_error_count = clamp_to_int64(tracker_.tool_errors),
                          .duration_ms = clamp_to_int64(duration_ms),
                          .error_type = error_type});
    });
  }

  TurnContext turn_;  // its request is the working one once the plan mode is settled
  AgentRuntime& rt_;
  EventStore& store_;
  EventSink& sink_;
  RunGate& gate_;
  const std::string& sid_;
  const clock::MonoTime start_;
  TurnTracker tracker_;
  RepeatGuard repeat_;
  TurnHistory history_;
  std::optional<std::string> history_error_;  // why the history could not be loaded
  std::optional<ChatRequest> compacted_;      // the current step's, when it compacted
};

std::expected<RouteDecision, std::string> Turn::settle_model() {
  const TurnRequest& req = turn_.request;
  if (req.model) {
    RouteDecision d;
    d.reason = fmt::format(kForcedModelReason, *req.model);
    d.model = ModelChoice{*req.model, ModelProvider::Deepseek};
    d.fallback = req.base_url
                     ? d.model
                     : ModelChoice{std::string(kForcedModelFallback), ModelProvider::Deepseek};
    d.effort = "high";
    d.temperature = 0.7;
    d.web_search = false;
    return d;
  }
  const bool images = req.attachments && !req.attachments->empty();
  return route_turn(req.input, req.tier, images, rt_.settings.model_availability);
}

void Turn::settle_plan_mode() {
  TurnRequest& work = turn_.request;
  if (work.mode == "auto" && is_large_task(work.input)) {
    log::info(log::kAgentLoop, kPlanFirstLog);
    emit(AgentEvent::Text{std::string(kPlanFirstNotice)});
    work.mode = "plan";
  }
  const bool plan = work.mode == "plan";
  const bool approves = plan && is_plan_approval(work.input);
  const bool armed = rt_.plan_states.with([&](PlanStateTable& states) {
    return begin_plan_turn(plan_state_entry(states, sid_), plan, approves);
  });
  if (armed) log::info(log::kAgentLoop, kPlanArmedLog);
}

void Turn::load_history() {
  if (auto loaded = history_.load(store_, sid_); !loaded)
    history_error_ = std::move(loaded.error());
}

std::expected<const ChatRequest*, std::string> Turn::build_request(const RouteDecision& route) {
  if (history_error_) return std::unexpected(*history_error_);
  ChatRequest& kept = history_.prepare(system_prompt_text(prompt_request(turn_.request)));
  compacted_.reset();
  auto compacted = compact_step(turn_, route.model.id, kept.messages, history_.size_estimate());
  // A compacted list lives in this step's request only; the kept one goes on.
  ChatRequest* req = &kept;
  if (compacted) {
    compacted_.emplace();
    compacted_->messages = std::move(*compacted);
    req = &*compacted_;
  }
  std::vector<ToolDefinition> tools = turn_.tools;
  if (rt_.mcp_registry) mcp_tools_to_definitions(*rt_.mcp_registry, tools);
  req->model = route.model.id;
  req->reasoning_effort = route.effort;
  req->tools.reset();
  if (!tools.empty()) req->tools = std::move(tools);
  req->attachments = turn_.request.attachments;
  req->temperature = route.temperature;
  req->web_search = route.web_search;
  return req;
}

void Turn::tool_step() {
  const auto& calls = tracker_.tool_calls;
  const std::uint32_t repeats = repeat_.observe(calls);
  std::vector<std::string> results;
  if (repeats >= kBlockedRepeatCount) {
    results = block_repeated_calls(calls, repeats, sink_);
  } else {
    results = run_model_step(turn_, calls);
  }
  tracker_.tool_calls_run += results.size();
  for (const auto& r : results) {
    if (counts_as_tool_error(r)) tracker_.tool_errors += 1;
  }
  const std::string calls_json = tool_calls_json_text(calls);
  const std::optional<std::string_view> answer =
      tracker_.text.empty() ? std::nullopt : std::optional<std::string_view>(tracker_.text);
  store_message("assistant", answer, calls_json, std::nullopt, std::nullopt);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string_view call_id = i < calls.size() ? std::string_view(calls[i].id) : "";
    store_message("tool", results[i], std::nullopt, call_id, std::nullopt);
  }
  tracker_.failed_steps = 0;
}

void Turn::thinking_nudge() {
  log::warn(log::kAgentLoop, kNudgeLog, utf8::char_count(tracker_.reasoning));
  store_message("assistant", tracker_.reasoning, std::nullopt, std::nullopt, std::nullopt);
  store_message("user", kNudgeHint, std::nullopt, std::nullopt, std::nullopt);
  emit(AgentEvent::Text{std::string(kNudgeNotice)});
  reset_turn_tracker(tracker_);
  tracker_.failed_steps = 0;
}

TurnEnd Turn::finish() {
  if (!tracker_.text.empty() && !tracker_.saw_tool_call) {
    std::string answer = tracker_.text;
    auto stored = load_messages(store_, sid_);
    if (!stored) {
      log::warn(log::kHardDataGuard, kGuardLoadFailedLog, stored.error());
    } else if (auto revised = check_hard_data(tracker_.text, tool_message_contents(*stored),
                                              turn_.request.input)) {
      log::info(log::kHardDataGuard, kGuardRevisedLog, sid_,
                utf8::first_chars(tracker_.text, kGuardLogAnswerChars));
      emit(AgentEvent::AnswerRevised{*revised});
      answer = std::move(*revised);
    }
    store_message("assistant", answer, std::nullopt, std::nullopt, tracker_.reasoning);
  }
  const std::uint64_t duration = whole_millis(start_);
  TokenUsage tokens{tracker_.input_tokens, tracker_.output_tokens, tracker_.reasoning_tokens, 0};
  // The counts come from the server: a sum that would wrap stays at the top.
  tokens.total = saturating_add(saturating_add(tokens.input, tokens.output), tokens.reasoning);
  AgentEvent::TurnComplete done;
  done.cost = tracker_.cost_yuan;
  done.tokens = tokens;
  done.duration_ms = duration;
  if (tracker_.credits_charged > 0.0) done.credits_charged = tracker_.credits_charged;
  done.credits_balance = tracker_.credits_balance;
  done.credits_tier = tracker_.credits_tier;
  emit(std::move(done));

  json data = json::object();
  data["cost"] = tracker_.cost_yuan;
  data["credits_balance"] =
      tracker_.credits_balance ? json(*tracker_.credits_balance) : json(nullptr);
  data["credits_charged"] = tracker_.credits_charged;
  data["duration_ms"] = duration;
  // Its keys are in byte order already, so the sorted copy reads the same.
  data["tokens"] = json(token_usage_to_json(tokens));
  (void)store(
      [&] { return append_event(store_, sid_, turn_.turn_id, "turn_complete", dump_json(data)); });

  const bool cancelled = turn_.cancel.is_cancelled();
  finish_usage(cancelled ? "cancelled" : "completed", cancelled, duration, std::nullopt);
  return cancelled ? TurnEnd::Stopped : TurnEnd::Finished;
}

std::unexpected<std::string> Turn::fail(std::string error, std::string_view error_type) {
  finish_usage("error", turn_.cancel.is_cancelled(), whole_millis(start_), error_type);
  return std::unexpected(std::move(error));
}

std::expected<TurnEnd, std::string> Turn::run() {
  const TurnRequest& req = turn_.request;
  emit(AgentEvent::TurnStarted{sid_, turn_.turn_id, req.input});
  // A conversation begun while the store could not write has no row: it is
  // made now, under the same id, so the conversation is listed as soon as
  // the store writes again.
  auto made = store([&] {
    const auto work_dir =
        req.work_dir ? std::optional<std::string_view>(*req.work_dir) : std::nullopt;
    return create_session_if_missing(store_, sid_, std::nullopt, req.agent_id, work_dir);
  });
  if (made && *made && **made) log::info(log::kAgentLoop, kSessionRowMadeLog, sid_);
  load_history();
  (void)store([&] {
    auto appended = append_event(store_, sid_, turn_.turn_id, "turn_started",
                                 dump_json(json{{"input", req.input}}));
    start_turn_usage(store_, turn_.turn_id, sid_);
    return appended;
  });
  store_message("user", req.input, std::nullopt, std::nullopt, std::nullopt);

  auto route = settle_model();
  if (!route) return fail(std::move(route.error()), "route");
  emit(AgentEvent::ModelRouted{std::string(provider_name(route->model.provider)), route->model.id,
                               route->reason});
  settle_plan_mode();

  std::uint32_t steps = 0;
  while (steps < rt_.settings.max_steps) {
    steps += 1;
    if (turn_.cancel.is_cancelled()) {
      emit(AgentEvent::Error{std::string(kUserStopped), true});
      break;
    }
    if (run_time_exceeded(start_, clock::mono_now(), rt_.settings, req.tier, sink_)) break;
    if (budget_reached(req.budget_cap, tracker_.cost_yuan, sink_)) break;
    reset_turn_tracker(tracker_);

    auto request = build_request(*route);
    if (!request) return fail(std::move(request.error()), "prompt");
    auto streamed = stream_model_reply(turn_, **request, *route, tracker_);
    if (!streamed) {
      if (turn_.cancel.is_cancelled()) {
        // A stop during the reply ends the turn as a stop before a step
        // would: the interrupted reply is not an answer.
        reset_turn_tracker(tracker_);
        emit(AgentEvent::Error{std::string(kUserStopped), true});
        break;
      }
      return fail(failed_step_error(turn_, tracker_, std::move(streamed.error())), "stream");
    }
    tracker_.failed_steps = 0;
    const bool cancelled = turn_.cancel.is_cancelled();
    if (tracker_.saw_tool_call && !cancelled) {
      tool_step();
      continue;
    }
    if (needs_thinking_nudge(tracker_, cancelled)) {
      thinking_nudge();
      continue;
    }
    break;
  }
  return finish();
}

}  // namespace

std::expected<TurnEnd, std::string> run_turn_loop(TurnContext turn) {
  return Turn(std::move(turn)).run();
}

}  // namespace fw
