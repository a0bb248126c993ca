/*
 * Makes random UUID text through libuuid and checks strings against the same 36-character
 * lower-case form.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace fw {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminator.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The version and variant digits are not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace fw
