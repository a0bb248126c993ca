/*
 * Checks the JSON helpers in both directions: text written from a value, and text turned back into
 * one. Both the key-sorting json and the order-keeping ordered_json go through the same dump_json,
 * so a test can contrast their output for equal content. Parsing returns a result that holds
 * either the value or an error text, and the tests check has_value before they dereference it. The
 * nesting limit, 128 by default, is probed from both sides through generated texts.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace fw {
namespace {

// Nests exactly as deep as asked: depth 3 gives [[[]]], and 0 gives an empty text, which is not
// valid JSON.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDump, CompactSortedVersusDeclaredOrder) {
  json sorted;
  sorted["type"] = "x";
  sorted["data"] = json{{"b", 1}, {"a", 2}};
  sorted["Z"] = true;
  // Keys sort by byte value, so capital Z (0x5A) comes before the d of data (0x64).
  EXPECT_EQ(dump_json(sorted), R"({"Z":true,"data":{"a":2,"b":1},"type":"x"})");

  ordered_json declared;
  declared["type"] = "x";
  declared["data"] = ordered_json{{"b", 1}, {"a", 2}};
  declared["Z"] = true;
  EXPECT_EQ(dump_json(declared), R"({"type":"x","data":{"b":1,"a":2},"Z":true})");
}

TEST(JsonDump, EscapesOnlyQuoteBackslashAndControls) {
  const json v = {{"s", "中文 é / \" \\ \n \x01 \x7f"}};
  // The expected text holds a raw 0x7F byte: DEL is not escaped, unlike 0x01, and the slash and
  // non-ASCII letters also pass through unchanged.
  EXPECT_EQ(dump_json(v), "{\"s\":\"中文 é / \\\" \\\\ \\n \\u0001 \x7f\"}");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  // A character split across two stream chunks leaves a truncated sequence.
  const json v = {{"a", std::string("半\xE4\xB8")}, {"b", std::string("\xFFok")}};
  // The two leftover bytes E4 B8 become one U+FFFD together, not one each, and the text after a
  // bad byte survives.
  EXPECT_EQ(dump_json(v), "{\"a\":\"半\xEF\xBF\xBD\",\"b\":\"\xEF\xBF\xBDok\"}");
  const ordered_json o = {{"k", std::string("\xC0")}};
  EXPECT_EQ(dump_json(o), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "{{{"])", 1},
      {R"(["\"[[[", "\\", [2]])", 2},  // escaped quote does not end the string
      {R"([[]] [[[]]])", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonParse, DepthLimitAppliedBeforeParsing) {
  EXPECT_TRUE(parse_json(nested_arrays(128)).has_value());
  const auto deep = parse_json(nested_arrays(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("128"), std::string::npos) << deep.error();

  // Refused before parsing: an unterminated text this deep is still a depth error.
  const auto deep_broken = parse_json(std::string(100000, '['));
  ASSERT_FALSE(deep_broken.has_value());
  EXPECT_NE(deep_broken.error().find("128"), std::string::npos);

  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  // The innermost value makes the text valid JSON, so depth alone decides: 129 objects fail under
  // the default limit and pass when the limit is 129.
  objects += "1";
  for (int i = 0; i < 129; ++i) objects += "}";
  EXPECT_FALSE(parse_json(objects).has_value());
  EXPECT_FALSE(parse_ordered_json(objects).has_value());
  EXPECT_TRUE(parse_json(objects, 129).has_value());

  // Brackets inside strings do not count towards the limit.
  const std::string in_string = "[\"" + std::string(500, '[') + "\\\"" + "\"]";
  const auto v = parse_json(in_string);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), std::string(500, '[') + "\"");
}

TEST(JsonParse, ErrorsCarryPosition) {
  const auto r = parse_json("{\n  \"a\": [1, 2,\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("at line 3, column 1"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();

  // The last entry is a lone 0xFF inside a string: dumping replaces such a byte, but parsing
  // refuses it.
  for (const char* bad : {"", "{", "[1,]", "nul", "{\"a\" 1}", "\"\xFF\""}) {
    EXPECT_FALSE(parse_json(bad).has_value()) << bad;
  }
}

TEST(JsonParse, NulByteAfterAValueIsRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* where;
  };
  // The s suffix keeps the text beyond the NUL, which a plain literal would lose. The reported
  // column is that of the NUL itself: "x" fills columns 1 to 3, so it stands at 4.
  for (const Case& c : {Case{"\"x\"\0junk"s, "at line 1, column 4"},
                        Case{"{}\0"s, "at line 1, column 3"},
                        Case{"[1,\n 2]\0{\"a\":1}"s, "at line 2, column 4"}}) {
    const auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.where), std::string::npos) << r.error();
    EXPECT_FALSE(parse_ordered_json(c.text).has_value());
  }
  // A NUL before the value ends is nlohmann's own error, as before.
  EXPECT_FALSE(parse_json("[1,\0]"s).has_value());
}

TEST(JsonParse, OrderedKeepsDocumentOrder) {
  const auto o = parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(dump_json(*o), R"({"z":1,"a":{"y":2,"b":3}})");
  const auto j = parse_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(dump_json(*j), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(JsonDouble, ShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.7, "0.7"},
      {1e20, "1e+20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789.0"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.d), c.text) << c.text;
    EXPECT_EQ(dump_json(double_value(c.d)), c.text) << c.text;
    // NaN and the infinities are written as null, which holds no number to read back.
    if (std::isfinite(c.d)) {
      const auto back = parse_json(format_double(c.d));
      ASSERT_TRUE(back.has_value());
      // This comparison cannot tell -0.0 from 0.0, since they compare equal; the sign is checked
      // by the text above.
      EXPECT_EQ(back->get<double>(), c.d) << c.text;
    }
  }
  EXPECT_TRUE(double_value(std::nan("")).is_null());
  EXPECT_TRUE(double_value(1.5).is_number_float());
}

}  // namespace
}  // namespace fw
