/*
 * Estimates the token size of a message list and compares it with a share of the window. Text is
 * measured by estimate_tokens, then summed per message and per list with saturating additions, and
 * over_compaction_trigger decides from the total. Separately, recent_user_cutoff finds where the
 * last n user messages begin.
 */
#include "compaction/measures.h"

#include <cmath>
#include <limits>

#include "base/saturate.h"
#include "base/utf8.h"

namespace fw {
namespace {

bool is_cjk_ideograph(char32_t c) {
  return c >= 0x4E00 && c <= 0x9FFF;
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  // One pass: an ideograph counts on its own and separates words like a blank.
  std::uint64_t ideographs = 0;
  std::uint64_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An invalid byte comes back as U+FFFD, which is neither ideograph nor blank, so it counts as
    // part of a word.
    char32_t c = utf8::next_char(text, pos);
    if (is_cjk_ideograph(c)) {
      ++ideographs;
      in_word = false;
    } else if (utf8::is_white_space(c)) {
      in_word = false;
    } else if (!in_word) {
      ++words;
      in_word = true;
    }
  }
  // Rounded up once, over the sum: 2 ideographs and 2 words give 3.0 + 2.6 = 5.6, so 6.
  double estimate =
      std::ceil(1.5 * static_cast<double>(ideographs) + 1.3 * static_cast<double>(words));
  // 2^64 as a double; anything at or above it does not fit.
  if (estimate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

std::uint64_t message_size_estimate(const ChatMessage& m) {
  std::uint64_t total = 4;
  if (m.content) total = saturating_add(total, estimate_tokens(*m.content));
  if (m.tool_calls) {
    for (const ToolCall& call : *m.tool_calls) {
      total = saturating_add(total, estimate_tokens(call.function.name));
      total = saturating_add(total, estimate_tokens(call.function.arguments));
    }
  }
  return total;
}

bool over_compaction_trigger(std::uint64_t estimated_size, std::uint64_t window, double ratio) {
  // Equality triggers too: a window of 1000 at ratio 0.5 triggers from 500.
  return static_cast<double>(window) * ratio <= static_cast<double>(estimated_size);
}

std::uint64_t list_size_estimate(std::span<const ChatMessage> messages) {
  std::uint64_t total = 0;
  for (const ChatMessage& m : messages) total = saturating_add(total, message_size_estimate(m));
  return total;
}

bool needs_compaction(std::span<const ChatMessage> messages, std::uint64_t window, double ratio) {
  return over_compaction_trigger(list_size_estimate(messages), window, ratio);
}

std::size_t recent_user_cutoff(std::span<const ChatMessage* const> messages, std::size_t n) {
  std::size_t users = 0;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i]->role != MessageRole::User) continue;
    if (++users == n) return i;
  }
  return 0;
}

}  // namespace fw
