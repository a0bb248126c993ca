// The arguments of the delegation tool "task", read by a strict scanner of
// our own: exactly one JSON value (an object with both texts, or an array of
// the two), with positioned error texts that go back to the model. Pure and
// thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace fw {

struct TaskArgs {
  std::string description;    // the work handed to the employee
  std::string subagent_type;  // the employee role id
};

// Object members other than the two are skipped; nesting deeper than 128 is
// refused. Errors end in " at line {L} column {C}" (line from 1, column in
// bytes within the line), e.g. "missing field `description` at line 1 column 2".
std::expected<TaskArgs, std::string> read_task_args(std::string_view arguments);

}  // namespace fw
