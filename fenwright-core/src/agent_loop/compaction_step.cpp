/*
 * Shrinks a message list that is over the size trigger by having the model summarise its older
 * part. compact_step checks the size, announces the work, calls compact_messages and then writes
 * the state file. compact_messages splits the list, renders the older part as a transcript, has
 * request_summary send it and builds the new list from clones. The caller's list is never changed,
 * so the turn can go on with it after a failure. A stream that breaks midway still counts as
 * success, with a fixed text as summary; a cancelled request or one that cannot be opened is a
 * failure.
 */
#include "agent_loop/compaction_step.h"

#include <fmt/format.h>

#include "agent_loop/loop_helpers.h"
#include "agent_loop/runtime.h"
#include "agent_loop/stream.h"
#include "base/log.h"
#include "base/utf8.h"
#include "compaction/measures.h"
#include "compaction/working_memory.h"
#include "llm_client/request.h"
#include "llm_client/stream_chunk.h"

namespace fw {
namespace {

std::string_view role_label(MessageRole role) {
  switch (role) {
    case MessageRole::User:
      return "用户";
    case MessageRole::Assistant:
      return "助手";
    case MessageRole::Tool:
      return "工具结果";
    case MessageRole::System:
      break;
  }
  return "系统";  // not reached: system messages are never in the older part
}

ChatMessage text_message(MessageRole role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The summary the model writes; the fixed fallback when its stream breaks.
std::expected<std::string, std::string> request_summary(std::string transcript,
                                                        const TurnContext& turn,
                                                        std::string_view model) {
  const CancelToken& cancel = turn.cancel;
  ChatRequest req;
  req.model = std::string(model);
  req.messages.push_back(text_message(MessageRole::System, std::string(kSummaryPrompt)));
  req.messages.push_back(text_message(MessageRole::User, std::move(transcript)));
  req.reasoning_effort = "low";
  req.temperature = 0.3;
  auto stream = send_chat_request(turn.endpoint(), turn.request.api_key, req,
                                  turn.settings().summary_request, cancel);
  if (!stream) {
    // A stop gets its own fixed text; other failures pass on the client's text. Either way the
    // caller gets an error and no summary.
    if (stream.error().kind == http::ErrorKind::Cancelled) {
      return std::unexpected(std::string(kUserStopped));
    }
    return std::unexpected(std::move(stream.error().text));
  }
  std::string summary;
  // The whole-exchange limit of the request bounds the reading.
  const clock::MonoTime no_deadline = deadline_in(kForever);
  while (true) {
    ChunkWait w = next_chunk_or_cancel(cancel, *stream, no_deadline);
    // A stop in the middle of the stream discards the text gathered so far, unlike End or Finish,
    // which keep it.
    if (w.kind == ChunkWait::Kind::Cancelled) return std::unexpected(std::string(kUserStopped));
    if (w.kind == ChunkWait::Kind::End) break;
    // Kinds other than ReadError are reported as a passed deadline. The partial summary is dropped
    // for the fallback text, which is returned as a value, so compact_messages carries on and
    // still replaces the older part.
    if (w.kind != ChunkWait::Kind::Chunk) {
      const std::string error = w.kind == ChunkWait::Kind::ReadError
                                    ? std::move(w.error)
                                    : fmt::format("{}{}", kSseReadError, http::kDeadlineText);
      log::warn(log::kCompaction, kSummaryBrokenLog, error);
      return std::string(kSummaryFallback);
    }
    const auto& v = w.chunk->value;
    // Finish ends the reading without waiting for the stream to close. Chunks that are neither
    // Finish nor Text add nothing to the summary.
    if (std::holds_alternative<StreamChunk::Finish>(v)) break;
    if (const auto* t = std::get_if<StreamChunk::Text>(&v)) summary += t->text;
  }
  return summary;
}

std::vector<ChatMessage> copies(std::span<const ChatMessage* const> messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage* m : messages) out.push_back(clone_chat_message(*m));
  return out;
}

}  // namespace

std::string compaction_transcript(std::span<const ChatMessage* const> older,
                                  std::size_t max_bytes) {
  std::string out;
  for (const ChatMessage* m : older) {
    if (m->content) out += fmt::format("[{}]: {}\n", role_label(m->role), *m->content);
    // Tested apart from the content, because a message may carry tool calls with no content, or
    // both; the content line then comes first.
    if (m->tool_calls) {
      for (const auto& call : *m->tool_calls) {
        out += fmt::format("[工具调用]: {}({})\n", call.function.name, call.function.arguments);
      }
    }
  }
  // The cut keeps the start, so the newest of the older messages are lost first. The note is added
  // after cutting: 60,000 bytes become at most 50,000 plus the note, so the result can be longer
  // than max_bytes.
  if (out.size() > max_bytes) {
    out = fmt::format(kTranscriptCutNote, utf8::cut_bytes(out, max_bytes));
  }
  return out;
}

std::expected<CompactedMessages, std::string> compact_messages(
    const std::vector<ChatMessage>& messages, const TurnContext& turn, std::string_view model) {
  auto unchanged = [&] {
    CompactedMessages out;
    out.messages.reserve(messages.size());
    for (const auto& m : messages) out.messages.push_back(clone_chat_message(m));
    return out;
  };
  if (messages.size() <= kCompactionSmallList) return unchanged();
  const SplitMessages split = split_system_messages(messages);
  if (split.others.empty()) return unchanged();
  // The index splits the non-system messages in two: those before it are summarised, the rest are
  // kept. It must not exceed split.others.size(), or first and subspan below are undefined.
  const std::size_t cut = recent_user_cutoff(split.others, kCompactionKeepUsers);
  const std::span<const ChatMessage* const> others(split.others);
  const auto older = others.first(cut);
  const auto recent = others.subspan(cut);

  auto summary = request_summary(compaction_transcript(older), turn, model);
  if (!summary) return std::unexpected(std::move(summary.error()));

  CompactedMessages out;
  // Example: 30 messages with 1 system message and a cut of 12 leave 17 recent ones, so the new
  // list has 1 + 1 + 17 = 19. System messages move to the front even if they stood between others.
  out.messages = copies(split.system);
  out.messages.push_back(
      text_message(MessageRole::User, fmt::format(kSummaryMessageHead, *summary)));
  for (auto& m : copies(recent)) out.messages.push_back(std::move(m));
  log::info(log::kCompaction, kCompactionDoneLog, messages.size(), out.messages.size(),
            older.size(), utf8::char_count(*summary), recent.size());
  // Moved only now, because the summary message and the log line above still read it.
  out.summary = std::move(*summary);
  return out;
}

std::optional<std::vector<ChatMessage>> compact_step(const TurnContext& turn,
                                                     std::string_view model,
                                                     const std::vector<ChatMessage>& messages,
                                                     std::uint64_t estimated_size) {
  const EngineSettings& settings = turn.settings();
  if (!over_compaction_trigger(estimated_size, settings.context_window,
                               settings.compaction_ratio)) {
    return std::nullopt;
  }
  EventSink& sink = *turn.sink;
  log::info(log::kAgentLoop, kCompactionStartLog, messages.size());
  sink.emit_agent_event(AgentEvent::Text{std::string(kCompactionStartNotice)});
  auto compacted = compact_messages(messages, turn, model);
  if (!compacted) {
    log::warn(log::kAgentLoop, kCompactionFailedLog, compacted.error());
    return std::nullopt;
  }
  const TurnRequest& request = turn.request;
  // The result of the write is ignored, so a failed write does not undo the compaction. The
  // messages are moved out only at the return.
  if (request.work_dir) {
    turn.gate->pass([&] {
      (void)write_state_file(*request.work_dir,
                             fmt::format(kStateFileBody, request.input, compacted->summary));
    });
  }
  sink.emit_agent_event(AgentEvent::Text{std::string(kCompactionDoneNotice)});
  return std::move(compacted->messages);
}

}  // namespace fw
