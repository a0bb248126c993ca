/*
 * Cuts an event-stream body into events while the bytes arrive in pieces of any size. feed()
 * collects the unfinished event in event_, end_line() closes each line and moves a finished event
 * to ready_, and next() hands those out oldest first. next() reports a failure only after ready_
 * is empty, so events completed before it still arrive.
 */
#include "base/sse.h"

#include <cstring>

#include <fmt/format.h>

namespace fw::sse {

std::string event_too_large_text(std::size_t max_event_bytes) {
  return fmt::format("event over {} bytes without an end; connection dropped", max_event_bytes);
}

void EventReader::end_line() {
  if (line_start_ == event_.size()) {
    // An empty line ends the event.
    if (!event_.empty()) ready_.push_back(std::move(event_));
    // A moved-from string has no promised content, so the clear is what makes the next event start
    // empty.
    event_.clear();
    line_start_ = 0;
    return;
  }
  event_ += '\n';
  line_start_ = event_.size();
}

void EventReader::feed(std::string_view bytes) {
  if (failed_) return;
  std::size_t pos = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
    // end_line() adds its "\n" unchecked, so event_ can be one byte over the limit; min() keeps
    // the subtraction from wrapping.
    if (stop - pos > max_event_bytes_ - std::min(max_event_bytes_, event_.size())) {
      failed_ = true;  // events completed before stay readable
      event_.clear();
      event_.shrink_to_fit();
      return;
    }
    event_.append(bytes.substr(pos, stop - pos));
    if (end == std::string_view::npos) return;
    end_line();
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[pos] == '\n') {
        ++pos;
      }
    }
  }
}

std::expected<std::optional<std::string>, std::string> EventReader::next() {
  if (!ready_.empty()) {
    std::string e = std::move(ready_.front());
    ready_.pop_front();
    return e;
  }
  if (failed_) return std::unexpected(event_too_large_text(max_event_bytes_));
  return std::optional<std::string>{};
}

std::string EventReader::take_rest() {
  std::string out;
  for (auto& e : ready_) out += e;
  ready_.clear();
  out += event_;
  event_.clear();
  line_start_ = 0;
  after_cr_ = false;
  return out;
}

}  // namespace fw::sse
