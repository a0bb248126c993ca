/*
 * Keeps one message list across model steps, with running sums of the message sizes beside it.
 * Loading feeds the stored messages through the same add as the turn's new ones; prepare then sets
 * the system message, puts the time note on a final user message and works out the estimate. The
 * note is temporary: add and prepare both take it off first, so it neither piles up nor reaches
 * the sums.
 */
#include "agent_loop/turn_history.h"

#include <utility>

#include "base/saturate.h"
#include "compaction/measures.h"

namespace fw {

TurnHistory::TurnHistory() {
  request_.messages.emplace_back();
  request_.messages.front().role = MessageRole::System;
}

std::expected<void, std::string> TurnHistory::load(EventStore& store, std::string_view session_id) {
  auto stored = load_messages(store, session_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  request_.messages.reserve(stored->size() + 1);
  for (const StoredMessage& m : *stored) add(m);
  loaded_ = true;
  return {};
}

void TurnHistory::drop_time_note() {
  if (!unnoted_) return;
  request_.messages.back().content = std::move(*unnoted_);
  unnoted_.reset();
}

void TurnHistory::add(const StoredMessage& stored) {
  drop_time_note();
  const std::size_t changed = conversion_.add(stored);
  auto& messages = request_.messages;
  // Shares from the first changed history message on; those before stay.
  const std::size_t first = changed - 1;  // history index (messages[0] is the system)
  // Conversion may change an earlier message, so sums that include it are rebuilt. With three
  // history messages and changed = 3, sums_[0..2] stay and the third share is added again.
  if (first + 1 < sums_.size()) sums_.resize(first + 1);
  for (std::size_t i = sums_.size() - 1; i + 1 < messages.size(); ++i) {
    sums_.push_back(saturating_add(sums_.back(), message_size_estimate(messages[i + 1])));
  }
}

ChatRequest& TurnHistory::prepare(std::string system) {
  drop_time_note();
  auto& messages = request_.messages;
  messages.front().content = std::move(system);
  const std::uint64_t system_share = message_size_estimate(messages.front());
  const std::size_t history = messages.size() - 1;
  if (history > 0 && messages.back().role == MessageRole::User) {
    ChatMessage& last = messages.back();
    unnoted_ = last.content;
    last.content = time_note() + last.content.value_or("");
    // The last message is measured with its note, so its bare share is left out of the sum.
    estimate_ = saturating_add(saturating_add(system_share, sums_[history - 1]),
                               message_size_estimate(last));
  } else {
    estimate_ = saturating_add(system_share, sums_[history]);
  }
  return request_;
}

}  // namespace fw
