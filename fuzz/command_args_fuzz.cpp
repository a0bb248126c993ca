// The commands' argument readers and name lookup. The input is cut at 0xFF
// bytes: the first piece is a command name to look up, the second the key
// to take, the rest the payload (JSON text; what does not parse is taken as
// raw bytes, as the bridge may deliver them). Properties: a name is found
// exactly when it is one of the 23 byte for byte; a text or number argument
// is taken exactly when the payload is an object whose value under the key
// is of that JSON type, and then it is that value; a refusal names the
// command and the key and, like every type description, is valid UTF-8 (it
// reaches the page as text); and large arguments (built once per run) are
// read within a generous bound of the JSON reader alone on their text.
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"

namespace {

using corvane::app::kCommands;
using fw::fuzz::check;
using fw::json;

void check_refusal(const std::string& error, std::string_view command, std::string_view key) {
  check(error.find(command) != std::string::npos, "a refusal names the command");
  check(error.find(key) != std::string::npos, "a refusal names the key");
  check(fw::utf8::is_valid(error), "a refusal is valid UTF-8");
}

// Argument objects of 20,000 keys with a text of up to 500,000 bytes under
// the key asked for, taken as a text and refused as a number (the refusal
// describes the whole value), and arrays of up to 50,000 numbers refused as
// both; doubling, so a reader slow on large values is stopped at the first
// size it is slow on.
void check_large_arguments() {
  std::string keys = "{";
  for (int i = 0; i < 20'000; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  for (std::size_t n = 125'000; n <= 500'000; n *= 2) {
    const std::string object = keys + "\"message\":\"" + std::string(n, 'a') + "\"}";
    const std::string array = fw::fuzz::repeated("[", "255", ",", "]", n / 10);
    for (const std::string* text : {&object, &array}) {
      corvane::shell::CommandCall call;
      call.payload = *fw::parse_json(*text);
      fw::fuzz::check_no_slowdown(
          "command arguments", [&] { (void)fw::parse_json(*text); },
          [&] {
            const auto taken = corvane::app::text_argument("agent_run", call, "message");
            check(taken.has_value() == (text == &object), "the large text is taken");
            check(!corvane::app::number_argument("agent_run", call, "message"),
                  "the large value is no number");
          });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool large_checked = (check_large_arguments(), true);
  (void)large_checked;

  const auto parts = fw::fuzz::split(fw::fuzz::text_of(data, size), '\xFF');

  const std::string_view name = parts[0];
  const auto found = corvane::app::find_command(name);
  std::optional<std::size_t> want;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name == name) want = i;
  }
  check(found == want, "a name is found exactly when it is a command's, byte for byte");

  if (parts.size() < 2) return 0;
  // Keys come from the program's own code: valid UTF-8 only.
  const std::string key = fw::utf8::decode_lossy(parts[1]);
  std::string payload_text;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) payload_text += '\xFF';
    payload_text += parts[i];
  }
  corvane::shell::CommandCall call;
  const auto parsed = fw::parse_json(payload_text);
  if (parsed) {
    call.payload = *parsed;
  } else {
    call.payload = corvane::shell::RawBytes{payload_text};
  }
  const json* value = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find(key); it != parsed->end()) value = &*it;
  }
  if (parsed) {
    check(fw::utf8::is_valid(fw::json_type_text(*parsed)), "a type text is UTF-8");
  }

  const std::string_view command = kCommands[size % kCommands.size()].name;
  const auto text = corvane::app::text_argument(command, call, key);
  check(text.has_value() == (value && value->is_string()),
        "a text is taken exactly from a string");
  if (text) {
    check(*text == value->get<std::string>(), "the text is the value");
  } else {
    check_refusal(text.error(), command, key);
  }
  const auto number = corvane::app::number_argument(command, call, key);
  check(number.has_value() == (value && value->is_number()),
        "a number is taken exactly from a number");
  if (number) {
    check(*number == value->get<double>(), "the number is the value");
  } else {
    check_refusal(number.error(), command, key);
  }
  return 0;
}
