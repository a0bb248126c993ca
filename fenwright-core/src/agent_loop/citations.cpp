/*
 * Reads a tool's output as JSON and reshapes the leading entries of its "results" array into
 * objects that have the same six keys every time. build_citations tests the outer shape,
 * collect_kb_hits bounds the count and hit_to_citation normalises one entry. A malformed entry
 * gives a blank citation instead of being dropped, so citation i still belongs to hit i.
 */
#include "agent_loop/citations.h"

#include "base/utf8.h"

namespace fw {
namespace {

// Values of another type are not converted: a numeric page 3 becomes "", just like a missing one.
std::string string_member(const json& hit, const char* key) {
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
  return std::string(utf8::first_chars(text, n));
}

json hit_to_citation(const json& hit) {
  json c = json::object();
  if (!hit.is_object()) {
    c["file_type"] = "";
    c["heading"] = "";
    c["page"] = "";
    c["score"] = 0.0;
    c["snippet"] = "";
    c["source"] = "";
    return c;
  }
  c["file_type"] = string_member(hit, "file_type");
  c["heading"] = string_member(hit, "heading");
  c["page"] = string_member(hit, "page");
  // Integers count as numbers here, so a score of 1 is stored as 1.0.
  auto score = hit.find("score");
  c["score"] = score != hit.end() && score->is_number() ? score->get<double>() : 0.0;
  c["snippet"] = take_chars(string_member(hit, "text"), kSnippetChars);
  c["source"] = string_member(hit, "source");
  return c;
}

std::vector<json> collect_kb_hits(const json& hits, std::size_t limit) {
  std::vector<json> out;
  if (!hits.is_array()) return out;
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i)
    out.push_back(hit_to_citation(hits[i]));
  return out;
}

std::optional<std::string> build_citations(std::string_view tool_output,
                                           std::string_view tool_call_id) {
  auto parsed = parse_json(tool_output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto results = parsed->find("results");
  if (results == parsed->end() || !results->is_array() || results->empty()) return std::nullopt;
  json text = json::object();
  text["callID"] = std::string(tool_call_id);
  text["citations"] = collect_kb_hits(*results, kMaxCitations);
  return dump_json(text);
}

}  // namespace fw
