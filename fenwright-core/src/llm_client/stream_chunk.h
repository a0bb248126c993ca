// The streamed reply: what one server-sent event yields (parse_stream_chunk,
// a pure function) and the reader that cuts a ChatStream into events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/cancel.h"
#include "base/clock.h"
#include "llm_client/request.h"

namespace fw {

struct StreamChunk {
  struct Reasoning {
    std::string text;
  };
  struct Text {
    std::string text;
  };
  struct ToolCallDelta {
    std::uint64_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;  // a fragment; empty when the entry had none
  };
  struct Finish {
    std::string reason;
  };
  struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
  };
  struct Billing {
    std::string tier;
    double credits_charged = 0.0;
    double balance = 0.0;
  };
  using Variant = std::variant<Reasoning, Text, ToolCallDelta, Finish, Usage, Billing>;
  Variant value;
};

// One event's text (its lines, without the separator): a chunk, or nothing
// when the event carries nothing a reply needs. Never fails.
std::optional<StreamChunk> parse_stream_chunk(std::string_view event);

// Outcome of waiting for the next chunk of a reply.
struct ChunkWait {
  enum class Kind { Chunk, End, ReadError, Cancelled, DeadlinePassed };
  Kind kind = Kind::End;
  std::optional<StreamChunk> chunk;  // Kind::Chunk
  std::string error;                 // Kind::ReadError: "SSE 读取错误: …"
  // Kind::ReadError: the client's kind of failure (a retry decides on it).
  http::ErrorKind error_kind = http::ErrorKind::Other;
};

// Reads events until one yields a chunk, the body ends or fails, the deadline
// passes or the token is cancelled. Events end at an empty line (LF, CR LF
// or CR line ends, base/sse.h); what is left at the end of the body is parsed
// once more. Events that yield nothing do not end the wait. An event over the
// stream's limit is a read error.
ChunkWait next_chunk_or_cancel(const CancelToken& token, ChatStream& stream,
                               clock::MonoTime deadline);

// The same without deadline or cancellation: a chunk, nullopt at the end, or
// the read error text. Only the tests call it (a turn always reads with a
// deadline and its token); it stays as one of the engine's named operations.
std::expected<std::optional<StreamChunk>, std::string> next_stream_chunk(ChatStream& stream);

inline constexpr std::string_view kSseReadError = "SSE 读取错误: ";

}  // namespace fw
