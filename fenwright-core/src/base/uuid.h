#pragma once

#include <string>
#include <string_view>

namespace fw {

// A random UUID v4 as lower-case hyphenated text.
std::string new_uuid_v4();

// Whether `s` is UUID text as new_uuid_v4 writes it: 8-4-4-4-12 lower-case
// hexadecimal digits.
bool is_uuid_text(std::string_view s);

}  // namespace fw
