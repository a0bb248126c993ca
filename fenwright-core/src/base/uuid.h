#pragma once

#include <string>

namespace fw {

// A random UUID v4 as lower-case hyphenated text.
std::string new_uuid_v4();

}  // namespace fw
