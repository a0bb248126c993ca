// What kind of value a reader found where it expected another, for the
// "invalid type" texts that the JSON and TOML readers share. Each reader
// shows the value its own way (as written, as parsed, quoted or not); the
// words and the shape of the text are the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fw {

enum class ValueKind : std::uint8_t { Null, Boolean, Integer, Float, String, Sequence, Map };

// "null", "sequence", "map", or the kind followed by the value as shown:
// "boolean `true`", "integer `5`", "floating point `0.5`", and for a string
// the shown text as it is ("string \"x\"", the reader quoting it).
std::string value_kind_text(ValueKind kind, std::string_view shown = {});

// What a reader found where the text ended before the value it expected.
inline constexpr std::string_view kEndOfInput = "end of input";

// "invalid type: <found>, expected <expected>".
std::string invalid_type_text(std::string_view found, std::string_view expected);

}  // namespace fw
