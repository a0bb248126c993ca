#include "base/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/value_kind.h"

namespace fw {
namespace {

template <typename J>
std::string dump_compact(const J& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // With the replace handler only a broken value type could get here.
    return "null";
  }
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest
// ("parse error at line L, column C: ...") is what a reader wants.
std::string strip_exception_id(const char* what) {
  std::string_view w(what);
  if (w.starts_with("[json.exception.")) {
    const auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

template <typename J>
std::expected<J, std::string> parse_with_limit(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text) > max_depth) {
    return std::unexpected(fmt::format("JSON nesting deeper than {} levels", max_depth));
  }
  J value;
  try {
    value = J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(strip_exception_id(e.what()));
  }
  // The parser takes a NUL byte for the end of the text, so a value followed
  // by one and anything at all would pass; JSON text never holds a NUL.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
    return std::unexpected(fmt::format(
        "parse error at line {}, column {}: syntax error - NUL byte after the value",
        1 + std::count(before.begin(), before.end(), '\n'), nul - line_start + 1));
  }
  return value;
}

}  // namespace

std::string dump_json(const json& v) {
  return dump_compact(v);
}
std::string dump_json(const ordered_json& v) {
  return dump_compact(v);
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t max = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte can never end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        max = std::max(max, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return max;
}

std::expected<json, std::string> parse_json(std::string_view text, std::size_t max_depth) {
  return parse_with_limit<json>(text, max_depth);
}

std::expected<ordered_json, std::string> parse_ordered_json(std::string_view text,
                                                            std::size_t max_depth) {
  return parse_with_limit<ordered_json>(text, max_depth);
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  return json(d).dump();
}

json double_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return json(d);
}

std::string json_type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return value_kind_text(ValueKind::Null);
    case json::value_t::boolean:
      return value_kind_text(ValueKind::Boolean, v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return value_kind_text(ValueKind::Integer, std::to_string(v.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return value_kind_text(ValueKind::Integer, std::to_string(v.get<std::uint64_t>()));
    case json::value_t::number_float:
      return value_kind_text(ValueKind::Float, format_double(v.get<double>()));
    case json::value_t::string:
      return value_kind_text(ValueKind::String, dump_json(v));
    case json::value_t::array:
      return value_kind_text(ValueKind::Sequence);
    case json::value_t::object:
      return value_kind_text(ValueKind::Map);
    default:
      return "value";
  }
}

}  // namespace fw
