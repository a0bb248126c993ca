// Citations from a knowledge-base tool's answer: the top hits of its JSON
// reply become the content text of a Citations event. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fw {

inline constexpr std::size_t kMaxCitations = 5;
inline constexpr std::size_t kSnippetChars = 80;

// The first n characters of text (all of it when shorter).
std::string take_chars(std::string_view text, std::size_t n);

// One citation object {file_type, heading, page, score, snippet, source};
// anything missing or of another type becomes "" (score 0.0).
json hit_to_citation(const json& hit);

// Citations of the first min(limit, size) hits, in order.
std::vector<json> collect_kb_hits(const json& hits, std::size_t limit);

// {"callID": id, "citations": [...]} as compact JSON, or nothing when the
// output is not JSON or has no non-empty "results" array.
std::optional<std::string> build_citations(std::string_view tool_output,
                                           std::string_view tool_call_id);

}  // namespace fw
