/*
 * Turns the bytes of a streamed reply into chunks, one per call. The wait loop first takes events
 * already buffered in the stream's event reader and reads more of the body only when none is
 * complete. Each event is decoded, its data lines are joined and parsed as JSON, and the first
 * matching rule decides the chunk's kind. Events that yield nothing are skipped inside the loop.
 * The stream's ended flag carries the end of the body over to later calls.
 */
#include "llm_client/stream_chunk.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace fw {
namespace {

// The payload of an event: its "data:" lines joined with nothing between.
std::string collect_payload(std::string_view event) {
  std::string payload;
  std::size_t start = 0;
  // An event ending in "\n" gets one more pass with an empty line, which adds nothing. The lines
  // "data: {"a":" and "data: 1}" give {"a":1}; lines with other prefixes are skipped.
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    if (end == std::string_view::npos) end = event.size();
    std::string_view line = event.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.starts_with("data:")) payload += utf8::trim(line.substr(5));
    if (end == event.size()) break;
    start = end + 1;
  }
  return payload;
}

std::uint64_t count_of(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  // nlohmann holds non-negative integers as unsigned; negatives and floats
  // (12.0 included) count as 0.
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Takes integers as well as floats, so 5 reads as 5.0; a missing or non-numeric value gives 0.0.
double float_of(const json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// The pointer leads into obj and is valid only while obj lives unchanged. A key holding JSON null
// still gives a pointer, so callers check the type themselves.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An event yields at most one chunk, so the order of the tests is the priority: billing, usage,
// finish reason, reasoning, text, tool call.
std::optional<StreamChunk> chunk_of(const json& v) {
  if (const json* billing = member(v, "corvane_billing")) {
    StreamChunk::Billing b;
    b.credits_charged = float_of(*billing, "credits_charged");
    b.balance = float_of(*billing, "balance");
    const std::string* tier = string_member(*billing, "tier");
    b.tier = tier ? *tier : "cloud";
    return StreamChunk{b};
  }
  // With include_usage requested, ordinary chunks may carry "usage": null. Without the null test
  // each of them would become a zero Usage chunk and its text would be lost.
  if (const json* usage = member(v, "usage"); usage && !usage->is_null()) {
    StreamChunk::Usage u;
    u.prompt_tokens = count_of(*usage, "prompt_tokens");
    u.completion_tokens = count_of(*usage, "completion_tokens");
    if (const json* details = member(*usage, "completion_tokens_details")) {
      u.reasoning_tokens = count_of(*details, "reasoning_tokens");
    }
    return StreamChunk{u};
  }
  const json* choices = member(v, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  // Only the first choice is read, and it needs a delta even when it carries a finish reason.
  const json& first = (*choices)[0];
  const json* delta = member(first, "delta");
  if (!delta) return std::nullopt;
  // Running deltas usually have null here, which is not a string and falls through to the content
  // tests.
  if (const std::string* reason = string_member(first, "finish_reason")) {
    return StreamChunk{StreamChunk::Finish{*reason}};
  }
  // An empty string falls through, so a delta with reasoning_content "" and content "hi" gives
  // Text "hi".
  if (const std::string* r = string_member(*delta, "reasoning_content"); r && !r->empty()) {
    return StreamChunk{StreamChunk::Reasoning{*r}};
  }
  if (const std::string* t = string_member(*delta, "content"); t && !t->empty()) {
    return StreamChunk{StreamChunk::Text{*t}};
  }
  const json* calls = member(*delta, "tool_calls");
  if (!calls || !calls->is_array()) return std::nullopt;
  // Returns the first entry that carries an id, a name or argument text; entries with none of
  // these are passed over. A missing or unusable index stays 0.
  for (const json& entry : *calls) {
    StreamChunk::ToolCallDelta d;
    if (const json* index = member(entry, "index"); index && index->is_number_unsigned()) {
      d.index = index->get<std::uint64_t>();
    }
    if (const std::string* id = string_member(entry, "id")) d.id = *id;
    if (const json* fn = member(entry, "function")) {
      if (const std::string* name = string_member(*fn, "name")) d.name = *name;
      if (const std::string* args = string_member(*fn, "arguments")) d.arguments = *args;
    }
    if (!d.arguments.empty() || d.id || d.name) return StreamChunk{std::move(d)};
  }
  return std::nullopt;
}

bool is_sse_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

std::optional<StreamChunk> parse_stream_chunk(std::string_view event) {
  const std::string payload = collect_payload(event);
  // "[DONE]" yields nothing, just like an empty event, so the end of a reply is reported from the
  // end of the body and not from this marker.
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  auto v = parse_json(payload);
  if (!v) return std::nullopt;
  return chunk_of(*v);
}

ChunkWait next_chunk_or_cancel(const CancelToken& token, ChatStream& stream,
                               clock::MonoTime deadline) {
  ChunkWait out;
  for (;;) {
    // Buffered events come before any read, so three events arriving in one piece are given out
    // over three calls. They are returned even if the deadline has passed or the token is
    // cancelled, since only the body read checks those.
    auto event = stream.events.next();
    if (!event) {
      // The event passed its limit: the reply is dropped like a broken one.
      out.kind = ChunkWait::Kind::ReadError;
      out.error = fmt::format("{}{}", kSseReadError, event.error());
      out.error_kind = http::ErrorKind::Reset;
      return out;
    }
    // The result has two layers: the outer one failed above, and an empty inner one means that no
    // complete event is buffered and more bytes are needed.
    if (*event) {
      if (auto c = parse_stream_chunk(utf8::decode_lossy(**event))) {
        out.kind = ChunkWait::Kind::Chunk;
        out.chunk = std::move(c);
        return out;
      }
      continue;
    }
    // Later calls after the end stop here without touching the body; a stream without a body ends
    // the same way.
    if (stream.ended || !stream.body) {
      out.kind = ChunkWait::Kind::End;
      return out;
    }
    // The deadline is a fixed point in time, so many small reads do not extend the wait.
    auto piece = stream.body->next_chunk(deadline, token);
    if (!piece) {
      const http::Error& e = piece.error();
      // Cancelled and DeadlinePassed leave the error text empty and the stream not marked ended.
      if (e.kind == http::ErrorKind::Cancelled) {
        out.kind = ChunkWait::Kind::Cancelled;
      } else if (e.kind == http::ErrorKind::Deadline) {
        out.kind = ChunkWait::Kind::DeadlinePassed;
      } else {
        // Not marked ended: the body gives the same error again, so a reader
        // that asks once more is not told the reply ended well.
        out.kind = ChunkWait::Kind::ReadError;
        out.error = fmt::format("{}{}", kSseReadError, e.text);
        out.error_kind = e.kind;
      }
      return out;
    }
    if (*piece) {
      // A piece may stop in the middle of an event, so it is only buffered here and the loop asks
      // the event reader again.
      stream.events.feed(**piece);
      continue;
    }
    // The body ended: a last event without its empty line is still read.
    stream.ended = true;
    const std::string rest = stream.events.take_rest();
    const bool has_content =
        std::any_of(rest.begin(), rest.end(), [](char c) { return !is_sse_blank(c); });
    std::optional<StreamChunk> last;
    if (has_content) last = parse_stream_chunk(utf8::decode_lossy(rest));
    if (last) {
      // The last chunk is delivered first; the following call finds ended set and reports End.
      out.kind = ChunkWait::Kind::Chunk;
      out.chunk = std::move(last);
    } else {
      out.kind = ChunkWait::Kind::End;
    }
    return out;
  }
}

std::expected<std::optional<StreamChunk>, std::string> next_stream_chunk(ChatStream& stream) {
  ChunkWait w = next_chunk_or_cancel(CancelToken::none(), stream, deadline_in(kForever));
  switch (w.kind) {
    case ChunkWait::Kind::Chunk:
      return std::move(w.chunk);
    case ChunkWait::Kind::End:
      return std::optional<StreamChunk>{};
    case ChunkWait::Kind::ReadError:
      return std::unexpected(std::move(w.error));
    // ChunkWait carries no text for these two kinds, so both fall out of the switch to the fixed
    // deadline text below.
    case ChunkWait::Kind::Cancelled:
    case ChunkWait::Kind::DeadlinePassed:
      break;
  }
  return std::unexpected(fmt::format("{}{}", kSseReadError, http::kDeadlineText));
}

}  // namespace fw
