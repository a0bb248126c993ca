// The bridge's wire texts: what a host takes from the page and what it sends back.
#include "shell/page_message.h"

#include <gtest/gtest.h>

#include <variant>

namespace corvane::shell {
namespace {

TEST(PageMessage, ParsesArgumentsRawBytesAndRefusesOtherForms) {
  CommandCall call;
  ASSERT_TRUE(parse_command_message(R"({"cmd":"set_model","args":{"model":"vane-pro"}})", call));
  EXPECT_EQ(call.name, "set_model");
  EXPECT_EQ(std::get<json>(call.payload), json({{"model", "vane-pro"}}));

  CommandCall none;
  ASSERT_TRUE(parse_command_message(R"({"cmd":"get_config"})", none));
  // Leaving out "args" is allowed and gives a null payload, not an empty object.
  EXPECT_TRUE(std::get<json>(none.payload).is_null());

  CommandCall raw;
  ASSERT_TRUE(parse_command_message(R"({"cmd":"x","raw":[0,255,104]})", raw));
  // The explicit length is needed because the first byte is zero; without it the string would end
  // up empty. 104 is the letter h.
  EXPECT_EQ(std::get<RawBytes>(raw.payload).bytes, std::string("\0\xff" "h", 3));

  // A message must be an object with a string "cmd", and "raw" must be an array of whole numbers
  // from 0 to 255. One bad element refuses the whole message.
  for (const char* bad : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":7})",
                          R"({"cmd":"x","raw":"abc"})", R"({"cmd":"x","raw":[256]})",
                          R"({"cmd":"x","raw":[-1]})", R"({"cmd":"x","raw":[1.5]})",
                          // Above 255 however wide: 2^32 and 2^32 + 65 do not wrap to 0 and "A".
                          R"({"cmd":"x","raw":[4294967296]})", R"({"cmd":"x","raw":[4294967361]})",
                          R"({"cmd":"x","raw":[18446744073709551615]})"}) {
    CommandCall c;
    EXPECT_FALSE(parse_command_message(bad, c)) << bad;
  }
}

TEST(PageMessage, ReplyTextsTheBridgeDecodes) {
  // The texts are compared exactly, with keys in sorted order, so "error" comes before "ok" and
  // "ok" before "value".
  EXPECT_EQ(reply_text(true, json({{"a", 1}})), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_text(true, json()), R"({"ok":true,"value":null})");
  // On failure the same argument goes under "error" instead of "value", with its quotes escaped.
  EXPECT_EQ(reply_text(false, json("no \"key\"")), R"({"error":"no \"key\"","ok":false})");
}

}  // namespace
}  // namespace corvane::shell
