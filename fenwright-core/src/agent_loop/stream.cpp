#include "agent_loop/stream.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent_loop/reply_guards.h"
#include "agent_loop/runtime.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturate.h"
#include "base/utf8.h"
#include "event_store/event_store.h"
#include "llm_client/stream_chunk.h"

namespace fw {
namespace {

constexpr int kLastAttempt = 3;
constexpr std::size_t kNoticeErrorChars = 40;

bool ascii_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The error's first 40 characters as the notice quotes them. A cut inside a
// word of Latin text (a server's JSON) goes back to the end of the word
// before it; only ASCII bytes are stepped over, so the cut stays on a
// character boundary. A first word longer than the whole quote is cut as is.
std::string_view notice_head(std::string_view error) {
  const std::string_view head = utf8::first_chars(error, kNoticeErrorChars);
  if (head.size() == error.size() || !ascii_word_byte(head.back()) ||
      !ascii_word_byte(error[head.size()]))
    return head;
  std::size_t end = head.size();
  while (end > 0 && ascii_word_byte(head[end - 1])) --end;
  while (end > 0 && static_cast<unsigned char>(head[end - 1]) < 0x80 &&
         !ascii_word_byte(head[end - 1]))
    --end;
  return end == 0 ? head : head.substr(0, end);
}

// The retry notices ("{}" filled in order: the error's first 40 characters,
// the attempt, the attempts there are) and the log lines of the step.
constexpr std::string_view kRequestRetryNotice =
    "\n\n⏳ AI 服务暂时无响应（{}），正在第 {}/{} 次重试…\n";
constexpr std::string_view kStreamRetryNotice = "\n\n⏳ 连接不稳定（{}），正在第 {}/{} 次重试…\n";
constexpr std::string_view kLogStreamEnded = "[agent] 模型流结束: finish_reason={} 耗时={}ms";
constexpr std::string_view kLogFallback = "[agent] 模型 {} 重试 {} 次仍失败，降级到 {}";
constexpr std::string_view kLogRequestRetry = "[agent] 模型调用失败（{}），{}ms 后重试 ({}/{})";
constexpr std::string_view kLogStreamRetry = "[agent] 流消费失败（{}），{}ms 后重试 ({}/{})";

enum class FailureKind { Request, Stream };

// A failed attempt: the text the caller gets, and whether another attempt
// may help. Decided from what happened, never from the wording.
struct Failure {
  std::string text;
  bool retryable = false;
};

std::unexpected<Failure> fail(std::string text, bool retryable = false) {
  return std::unexpected(Failure{std::move(text), retryable});
}

// A time-out, a failed connection or a broken one may pass; a refused or bad
// request will not.
bool transient(http::ErrorKind kind) {
  return kind == http::ErrorKind::Timeout || kind == http::ErrorKind::Connection ||
         kind == http::ErrorKind::Reset;
}

// Error replies that say "try again": overloaded, failing or rate-limited.
bool retryable_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503;
}

Failure request_failure(ChatRequestError e) {
  const bool retryable = e.status != 0 ? retryable_status(e.status) : transient(e.kind);
  return Failure{std::move(e.text), retryable};
}

// A guard cut a runaway reply: a fresh attempt usually streams a sound one.
std::expected<void, Failure> guard_result(std::expected<void, std::string> r) {
  if (!r) return fail(std::move(r.error()), true);
  return {};
}

// Token sums of one request, for its own usage row. The counts come from the
// server, so they saturate instead of overflowing the row's signed column.
struct RequestTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
};

void add_count(std::uint64_t& sum, std::uint64_t n) {
  sum = saturating_add(sum, n);
}

std::int64_t row_count(std::uint64_t n) {
  return clamp_to_int64(n);
}

struct Attempt {
  const TurnContext& turn;
  TurnTracker& tracker;
  ReplyGuardState& guards;
  RequestTokens tokens;

  void store_piece(std::string_view type, const std::string& piece) {
    json data = json::object();
    data["content"] = piece;
    (void)turn.gate->write(*turn.sink, [&] {
      return append_event(turn.store(), turn.session_id(), turn.turn_id, type, dump_json(data));
    });
  }

  void add_tool_call_delta(const StreamChunk::ToolCallDelta& d) {
    if (d.index >= kMaxToolCallIndex) return;
    tracker.saw_tool_call = true;
    const auto k = static_cast<std::size_t>(d.index);
    if (tracker.tool_calls.size() <= k) tracker.tool_calls.resize(k + 1);
    CollectedToolCall& entry = tracker.tool_calls[k];
    if (d.id) entry.id = *d.id;
    if (d.name) entry.name = *d.name;
    entry.arguments += d.arguments;
  }

  std::expected<void, Failure> handle(StreamChunk& chunk, clock::MonoTime response_at) {
    EventSink& sink = *turn.sink;
    if (auto* r = std::get_if<StreamChunk::Reasoning>(&chunk.value)) {
      append_reasoning(tracker, guards, r->text);
      sink.emit_agent_event(AgentEvent::Reasoning{r->text});
      store_piece("reasoning", r->text);
      return guard_result(check_reasoning_guards(tracker, guards, sink));
    }
    if (auto* t = std::get_if<StreamChunk::Text>(&chunk.value)) {
      append_text(tracker, guards, t->text);
      sink.emit_agent_event(AgentEvent::Text{t->text});
      store_piece("text", t->text);
      return guard_result(check_text_guard(tracker, guards, sink));
    }
    if (auto* d = std::get_if<StreamChunk::ToolCallDelta>(&chunk.value)) {
      add_tool_call_delta(*d);
    } else if (auto* f = std::get_if<StreamChunk::Finish>(&chunk.value)) {
      const auto ms = std::chrono::duration_cast<Millis>(clock::mono_now() - response_at).count();
      log::info(log::kAgentLoop, kLogStreamEnded, f->reason, ms);
    } else if (auto* u = std::get_if<StreamChunk::Usage>(&chunk.value)) {
      account_usage(tracker, u->prompt_tokens, u->completion_tokens, u->reasoning_tokens,
                    turn.request.tier, sink);
      add_count(tokens.input, u->prompt_tokens);
      add_count(tokens.output, u->completion_tokens);
      add_count(tokens.reasoning, u->reasoning_tokens);
    } else if (auto* b = std::get_if<StreamChunk::Billing>(&chunk.value)) {
      account_billing(tracker, b->tier, b->credits_charged, b->balance);
    }
    return {};
  }

  // Reads items until the body ends (success) or the attempt fails.
  std::expected<void, Failure> read(ChatStream& stream) {
    const StreamSettings& settings = turn.settings().stream;
    const CancelToken& cancel = turn.cancel;
    bool first_chunk = true;
    const clock::MonoTime response_at = clock::mono_now();
    guards.reasoning_mark = 0;
    guards.text_mark = 0;
    for (;;) {
      if (cancel.is_cancelled()) return fail(std::string(kUserStopped));
      const auto deadline =
          deadline_in(first_chunk ? settings.first_chunk_timeout : settings.chunk_gap_timeout);
      ChunkWait w = next_chunk_or_cancel(cancel, stream, deadline);
      switch (w.kind) {
        case ChunkWait::Kind::Cancelled:
          return fail(std::string(kUserStopped));
        case ChunkWait::Kind::DeadlinePassed:
          return fail(std::string(first_chunk ? kFirstChunkTimeout : kChunkGapTimeout));
        case ChunkWait::Kind::ReadError:
          return fail(std::move(w.error), transient(w.error_kind));
        case ChunkWait::Kind::End:
          return {};
        case ChunkWait::Kind::Chunk:
          break;
      }
      first_chunk = false;
      if (auto r = handle(*w.chunk, response_at); !r) return r;
    }
  }
};

}  // namespace

void reset_turn_tracker(TurnTracker& tracker) {
  tracker.tool_calls.clear();
  tracker.text.clear();
  tracker.reasoning.clear();
  tracker.saw_tool_call = false;
}

std::expected<void, std::string> stream_model_reply(const TurnContext& turn,
                                                    const ChatRequest& request,
                                                    const RouteDecision& route,
                                                    TurnTracker& tracker) {
  const std::string& turn_id = turn.turn_id;
  EventSink& sink = *turn.sink;
  EventStore& store = turn.store();
  RunGate& gate = *turn.gate;
  const CancelToken& cancel = turn.cancel;
  const StreamSettings& settings = turn.settings().stream;
  // The step's usage rows, unless the run has been abandoned.
  auto start_row = [&](const ModelUsageStart& row) {
    gate.pass([&] { start_model_usage(store, row); });
  };
  auto finish_row = [&](const ModelUsageFinish& row) {
    gate.pass([&] { finish_model_usage(store, row); });
  };
  ReplyGuardState guards;
  guards.recount(tracker);
  for (int attempt = 0; attempt <= kLastAttempt; ++attempt) {
    if (cancel.is_cancelled()) return std::unexpected(std::string(kUserStopped));
    // Only the fallback attempt changes the request: the others send it as it
    // is (a copy would cost as much as the whole history).
    std::optional<ChatRequest> fallback;
    if (attempt == kLastAttempt) {
      fallback = request;
      log::warn(log::kAgentLoop, kLogFallback, request.model, kLastAttempt, route.fallback.id);
      fallback->model = route.fallback.id;
    }
    const ChatRequest& sent = fallback ? *fallback : request;
    // Rows are numbered across the whole turn, so a later step never
    // replaces an earlier step's rows.
    const std::string row_id = fmt::format("{}#{}", turn_id, tracker.model_request_count);
    tracker.model_request_count += 1;
    start_row({.id = row_id,
               .turn_id = turn_id,
               .session_id = turn.session_id(),
               .attempt_index = attempt,
               .model = sent.model});

    Attempt run{turn, tracker, guards, {}};
    FailureKind kind = FailureKind::Request;
    Failure failure;
    {
      auto stream =
          send_chat_request(turn.endpoint(), turn.request.api_key, sent, settings.request);
      if (!stream) {
        failure = request_failure(std::move(stream.error()));
      } else {
        auto done = run.read(*stream);
        if (done) {
          finish_row({.id = row_id,
                      .status = "completed",
                      .retryable = true,
                      .input_tokens = row_count(run.tokens.input),
                      .output_tokens = row_count(run.tokens.output),
                      .reasoning_tokens = row_count(run.tokens.reasoning),
                      .finish_reason = "stop"});
          return {};
        }
        kind = FailureKind::Stream;
        failure = std::move(done.error());
      }
    }  // the stream is dropped before any pause
    std::string& error = failure.text;

    const bool is_stream = kind == FailureKind::Stream;
    const RequestTokens tokens = is_stream ? run.tokens : RequestTokens{};
    const char* error_type = is_stream ? "stream_error" : "request_error";
    if (attempt < kLastAttempt && failure.retryable) {
      const Millis pause = settings.retry_pause * (1 << attempt);
      if (is_stream) {
        log::warn(log::kAgentLoop, kLogStreamRetry, error, pause.count(), attempt + 1,
                  kLastAttempt);
      } else {
        log::warn(log::kAgentLoop, kLogRequestRetry, error, pause.count(), attempt + 1,
                  kLastAttempt);
      }
      finish_row({.id = row_id,
                  .status = "error",
                  .cancelled_by_user = is_stream ? false : cancel.is_cancelled(),
                  .retryable = true,
                  .input_tokens = row_count(tokens.input),
                  .output_tokens = row_count(tokens.output),
                  .reasoning_tokens = row_count(tokens.reasoning),
                  .error_type = error_type});
      const std::string_view head = notice_head(error);
      const std::string notice =
          is_stream ? fmt::format(kStreamRetryNotice, head, attempt + 1, kLastAttempt)
                    : fmt::format(kRequestRetryNotice, head, attempt + 1, kLastAttempt);
      sink.emit_agent_event(AgentEvent::Text{notice});
      // Not cancellable: the next attempt's first step looks at the token.
      (void)sleep_for(pause, CancelToken::none());
      if (is_stream) {
        reset_turn_tracker(tracker);
        guards.recount(tracker);
      }
      continue;
    }
    finish_row({.id = row_id,
                .status = "error",
                .cancelled_by_user = cancel.is_cancelled(),
                .retryable = false,
                .input_tokens = row_count(tokens.input),
                .output_tokens = row_count(tokens.output),
                .reasoning_tokens = row_count(tokens.reasoning),
                .error_type = error_type});
    return std::unexpected(std::move(error));
  }
  return std::unexpected(std::string(kUserStopped));  // not reached: attempt 3 always returns
}

}  // namespace fw
