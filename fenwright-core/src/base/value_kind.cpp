/*
 * Builds the wording of type errors: value_kind_text names what was found and invalid_type_text
 * sets that name beside what was expected, as in "invalid type: null, expected a string".
 */
#include "base/value_kind.h"

#include <fmt/format.h>

namespace fw {

std::string value_kind_text(ValueKind kind, std::string_view shown) {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Boolean:
      return fmt::format("boolean `{}`", shown);
    case ValueKind::Integer:
      return fmt::format("integer `{}`", shown);
    case ValueKind::Float:
      return fmt::format("floating point `{}`", shown);
    case ValueKind::String:
      return fmt::format("string {}", shown);
    case ValueKind::Sequence:
      return "sequence";
    case ValueKind::Map:
      return "map";
  }
  // Reached only by a kind outside the enumerators.
  return "value";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

}  // namespace fw
