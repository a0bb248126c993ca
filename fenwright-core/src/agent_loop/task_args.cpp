/*
 * Picks a reader by the first character after leading blanks, with the object and array forms
 * filling the same fields through one callback.
 */
#include "agent_loop/task_args.h"

#include <array>

#include "base/strict_json.h"

namespace fw {

std::expected<TaskArgs, std::string> read_task_args(std::string_view arguments) {
  StrictJsonReader r(arguments);
  TaskArgs args;
  auto field = [&](std::size_t i) {
    // Index 0 must stay description, matching the order of kFields.
    return r.read_text_field(i == 0 ? args.description : args.subagent_type);
  };
  r.skip_ws();
  StrictJsonReader::Status st;
  if (r.peek() == '{') {
    static constexpr std::array<std::string_view, 2> kFields{"description", "subagent_type"};
    st = r.read_record_object(kFields, field);
  } else if (r.peek() == '[') {
    st = r.read_record_array<2>("struct TaskArgs with 2 elements", "trailing characters", field);
  } else {
    st = r.type_error("struct TaskArgs");
  }
  // Runs only after a good value, so an earlier error is kept.
  if (st) st = r.expect_end();
  if (!st) return std::unexpected(st.error());
  return args;
}

}  // namespace fw
