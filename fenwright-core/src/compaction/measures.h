// Size measures that decide when a request's history gets compacted. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "llm_client/chat.h"

namespace fw {

// ceil(1.5 × CJK ideographs (U+4E00..U+9FFF) + 1.3 × the white-space separated
// words left once each ideograph is blanked).
std::uint64_t estimate_tokens(std::string_view text);

// One message's share of a list's estimated size: 4 plus its content and,
// per tool call, its function name and arguments text.
std::uint64_t message_size_estimate(const ChatMessage& message);

// A list's estimated size: the saturating sum of its messages' shares (the
// same in any order, every share being non-negative).
std::uint64_t list_size_estimate(std::span<const ChatMessage> messages);

// True when window × ratio ≤ a list's estimated size.
bool over_compaction_trigger(std::uint64_t estimated_size, std::uint64_t window, double ratio);

// The same for the messages themselves. Only the tests call it: a turn keeps
// its list's estimate as running sums and asks over_compaction_trigger. It
// stays as one of the engine's named operations.
bool needs_compaction(std::span<const ChatMessage> messages, std::uint64_t window, double ratio);

// Index of the n-th user message counted from the end; 0 when there are
// fewer than n.
std::size_t recent_user_cutoff(std::span<const ChatMessage* const> messages, std::size_t n);

}  // namespace fw
