// JSON helpers over nlohmann. `json` keeps object keys sorted bytewise,
// `ordered_json` keeps insertion (declared) order.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;

// Compact dump; invalid UTF-8 inside strings is replaced with U+FFFD instead
// of throwing; non-ASCII is written as UTF-8, "/" is not escaped.
std::string dump_json(const json& v);
std::string dump_json(const ordered_json& v);

// Parses text from outside. Nesting deeper than max_depth is refused before
// parsing ("JSON nesting deeper than 128 levels"); other errors come back as
// nlohmann's text without its "[json.exception...] " prefix, e.g.
// "parse error at line 1, column 5: syntax error while parsing ...".
// Duplicate keys are not detected (the last one wins).
std::expected<json, std::string> parse_json(std::string_view text,
                                            std::size_t max_depth = kMaxJsonDepth);
std::expected<ordered_json, std::string> parse_ordered_json(std::string_view text,
                                                            std::size_t max_depth = kMaxJsonDepth);

// Maximum nesting depth of the arrays/objects in text (strings are skipped).
std::size_t json_nesting_depth(std::string_view text);

// Shortest round-trip form of a double: "1.0", "0.7", "1e+20"; non-finite
// values give "null".
std::string format_double(double d);

// A JSON number for d, or null when d is not finite.
json double_value(double d);

// What a parsed value is, for "invalid type" texts (base/value_kind.h):
// "null", "boolean `true`", "integer `5`", "floating point `0.5`",
// "string \"x\"" (the string as JSON), "sequence", "map".
std::string json_type_text(const json& value);

}  // namespace fw
