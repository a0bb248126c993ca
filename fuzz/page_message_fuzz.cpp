// The page bridge's message text ({"cmd":…,"args":…} or {"cmd":…,"raw":[…]})
// and the reply text sent back. Properties: a message is taken exactly when
// it is a JSON object with a text "cmd" and, if it has "raw", an array of
// whole numbers 0 to 255 only; the call then carries that name and those
// bytes or those arguments; a reply of any value reads back as that value;
// and large messages (built once per run) read within a generous bound of
// the JSON reader alone.
#include <string>
#include <variant>

#include "base/json.h"
#include "fuzz/fuzz_input.h"
#include "shell/page_message.h"

namespace {

using corvane::shell::CommandCall;
using corvane::shell::parse_command_message;
using corvane::shell::RawBytes;
using fw::fuzz::check;
using fw::json;

// What the message should give, worked out from the JSON value alone.
bool raw_bytes_of(const json& raw, std::string& out) {
  if (!raw.is_array()) return false;
  for (const auto& x : raw) {
    if (!x.is_number_unsigned() || x.get<std::uint64_t>() > 255) return false;
    out.push_back(static_cast<char>(x.get<std::uint64_t>()));
  }
  return true;
}

void check_large_messages() {
  // 100,000 raw bytes (400 KB) and an argument object of 20,000 keys.
  const std::string raw = fw::fuzz::repeated(R"({"cmd":"x","raw":[)", "255", ",", "]}", 100'000);
  std::string args = R"({"cmd":"x","args":{)";
  for (int i = 0; i < 20'000; ++i) args += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  args += "}}";
  for (const std::string* text : {&raw, static_cast<const std::string*>(&args)}) {
    CommandCall call;
    fw::fuzz::check_no_slowdown(
        "page message", [&] { (void)fw::parse_json(*text); },
        [&] { check(parse_command_message(*text, call), "the large message is taken"); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool large_checked = (check_large_messages(), true);
  (void)large_checked;

  const std::string_view text = fw::fuzz::text_of(data, size);
  CommandCall call;
  const bool taken = parse_command_message(text, call);

  const auto msg = fw::parse_json(text);
  bool want = msg && msg->is_object() && msg->contains("cmd") && msg->at("cmd").is_string();
  std::string bytes;
  const bool has_raw = want && msg->contains("raw");
  if (has_raw) want = raw_bytes_of(msg->at("raw"), bytes);
  check(taken == want, "a message is taken exactly when it has the bridge's form");

  if (taken) {
    check(call.name == msg->at("cmd").get<std::string>(), "the call carries the message's name");
    if (has_raw) {
      const auto* raw = std::get_if<RawBytes>(&call.payload);
      check(raw && raw->bytes == bytes, "the raw bytes are the numbers' values, none wrapped");
    } else {
      const auto* args = std::get_if<json>(&call.payload);
      const json none;
      check(args && *args == (msg->contains("args") ? msg->at("args") : none),
            "the arguments are the message's");
    }
  }

  if (msg) {
    for (bool ok : {true, false}) {
      const auto back = fw::parse_json(corvane::shell::reply_text(ok, *msg));
      check(back && back->is_object() && back->value("ok", !ok) == ok &&
                back->contains(ok ? "value" : "error") && back->at(ok ? "value" : "error") == *msg,
            "a reply reads back as its value");
    }
  }
  return 0;
}
