// Employee posts that the chief assistant delegates to with the `task` tool:
// the role catalogue and the system prompt an employee runs under. Pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fw {

// The title used when a delegation names a role that is not in the catalogue.
inline constexpr std::string_view kFallbackEmployeeTitle = "专业员工";

// The Chinese title of a role id; matched exactly and case-sensitively.
std::optional<std::string_view> role_title(std::string_view role_id);

// The employee's system prompt. `title` is the one the caller settled on; the
// document-delivery hint is looked up by `role_id` itself.
std::string build_employee_prompt(std::string_view role_id, std::string_view title);

}  // namespace fw
