// The request of a running turn, kept from one model step to the next: the
// session's stored messages are loaded and converted once, before the turn
// stores anything, and every message the turn makes afterwards is converted
// and appended (stored or not: a failed write must not keep the user's
// message from the model), with the compaction estimate kept alongside.
// While every write succeeds, each step gets exactly the list that
// converting the whole stored session again would give: its system
// message, the history, and the time note before a final user message. A step therefore costs the
// same on a long session as on a fresh one, but for the request body, which is sent whole.
//
// Thread rules: a plain value of the turn's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_store/event_store.h"
#include "llm_client/request.h"
#include "prompt/system_prompt.h"

namespace fw {

class TurnHistory {
 public:
  TurnHistory();
  TurnHistory(const TurnHistory&) = delete;
  TurnHistory& operator=(const TurnHistory&) = delete;

  // Loads the session's stored messages (once, before the turn's first
  // write); the store's error text unchanged.
  std::expected<void, std::string> load(EventStore& store, std::string_view session_id);
  bool loaded() const { return loaded_; }

  // A message the turn has just made, in order, whether or not it was stored.
  void add(const StoredMessage& stored);

  // The step's request with its messages set: `system` first, then the
  // history, a final user message behind the time note (the wall clock is
  // read now). The caller fills the other fields. Valid until the next call.
  ChatRequest& prepare(std::string system);

  // The estimated size (list_size_estimate) of the prepared messages.
  std::uint64_t size_estimate() const { return estimate_; }

 private:
  void drop_time_note();

  ChatRequest request_;  // messages[0] is the system message
  HistoryConversion conversion_{request_.messages};
  bool loaded_ = false;
  // sums_[i]: the saturating sum of the shares of history messages 0..i-1
  // (the history starts at messages[1]).
  std::vector<std::uint64_t> sums_{0};
  // The final user message's content before its time note, while it has one.
  std::optional<std::optional<std::string>> unnoted_;
  std::uint64_t estimate_ = 0;
};

}  // namespace fw
