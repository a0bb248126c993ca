// read_task_args: the delegation arguments a model writes. What it accepts
// reads back unchanged from both written forms, and every refusal names its
// position within the text.
#include <string>

#include "agent_loop/task_args.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"

namespace {

// " at line L column C" with L and C inside the text.
bool positioned(std::string_view error, std::string_view text) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = error.rfind(kLine);
  if (at == std::string_view::npos) return false;
  const std::size_t col = error.find(kColumn, at);
  if (col == std::string_view::npos) return false;
  auto number = [](std::string_view digits, std::size_t& out) {
    if (digits.empty() || digits.size() > 19) return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::size_t line = 0;
  std::size_t column = 0;
  if (!number(error.substr(at + kLine.size(), col - at - kLine.size()), line)) return false;
  if (!number(error.substr(col + kColumn.size()), column)) return false;
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return line >= 1 && line <= lines && column <= text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fw::fuzz::text_of(data, size);
  auto args = fw::read_task_args(text);
  if (!args) {
    fw::fuzz::check(positioned(args.error(), text), "a refusal ends in its position");
    return 0;
  }
  // The written forms replace invalid UTF-8, so only valid texts can come back whole.
  if (!fw::utf8::is_valid(args->description) || !fw::utf8::is_valid(args->subagent_type)) {
    return 0;
  }
  const std::string object = fw::dump_json(
      fw::json{{"description", args->description}, {"subagent_type", args->subagent_type}});
  const std::string array = fw::dump_json(fw::json::array({args->description, args->subagent_type}));
  for (const std::string& written : {object, array}) {
    auto again = fw::read_task_args(written);
    fw::fuzz::check(again.has_value(), "written arguments read back");
    fw::fuzz::check(again->description == args->description, "the description reads back");
    fw::fuzz::check(again->subagent_type == args->subagent_type, "the role reads back");
  }
  return 0;
}
