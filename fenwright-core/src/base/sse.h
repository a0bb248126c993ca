// Cutting a server-sent-event body into events. Line ends are LF, CR LF or a
// lone CR; an empty line ends an event, whatever line end is used, also when
// a CR ends one network piece and its LF starts the next. One event that
// grows past a limit without its empty line fails the reader, so a server
// that never ends an event cannot grow memory without bound.
// Not thread-safe: one reader per body.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fw::sse {

inline constexpr std::size_t kDefaultMaxEventBytes = std::size_t{64} << 20;

// The failure text of an event over the limit. It names the dropped
// connection, so a caller's retry rule treats it as a broken read.
std::string event_too_large_text(std::size_t max_event_bytes);

class EventReader {
 public:
  explicit EventReader(std::size_t max_event_bytes = kDefaultMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Appends bytes of the body. Bytes after a failure are ignored.
  void feed(std::string_view bytes);

  // The next complete event: its lines, each ended by "\n" (the original
  // line ends and the empty line removed); nullopt while none is complete;
  // the failure text once an unfinished event passed the limit (and from
  // then on). Empty lines with no line before them make no event.
  std::expected<std::optional<std::string>, std::string> next();

  // At the end of the body: what is left of an unfinished event, its last
  // line included even without a line end (empty when nothing is left).
  // Complete events not yet taken by next() come first, each ended by "\n".
  // Empties the reader.
  std::string take_rest();

  bool failed() const { return failed_; }

 private:
  void end_line();

  std::size_t max_event_bytes_;
  std::deque<std::string> ready_;
  std::string event_;           // the unfinished event, its current line last
  std::size_t line_start_ = 0;  // where the current line begins in event_
  bool after_cr_ = false;       // the last byte seen was a CR: a LF next belongs to it
  bool failed_ = false;
};

}  // namespace fw::sse
